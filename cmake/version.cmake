# Writes the version source from git: "version [<hash>-<branch>]. git is [<state>].", and beside it
# the package's version (PACKAGE_VERSION, the project's), the hash and the branch on their own.
# Run at every build; the output only changes (and recompiles) when the text does.
find_package(Git QUIET)
set(hash "unknown")
set(branch "unknown")
set(state "unknown")
if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
        WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE out RESULT_VARIABLE rc
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND out)
        set(hash "${out}")
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
            WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE out RESULT_VARIABLE rc
            OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(rc EQUAL 0 AND out)
            set(branch "${out}")
        endif()
        execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain
            WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE out RESULT_VARIABLE rc
            OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(rc EQUAL 0)
            if(out)
                set(state "dirty")
            else()
                set(state "clean")
            endif()
        endif()
    endif()
endif()
set(QUORVEL_VERSION "version [${hash}-${branch}]. git is [${state}].")
# Each text as the inside of a C++ string literal.
foreach(name QUORVEL_VERSION PACKAGE_VERSION hash branch)
    string(REPLACE "\\" "\\\\" escaped "${${name}}")
    string(REPLACE "\"" "\\\"" escaped "${escaped}")
    set(${name}_ESCAPED "${escaped}")
endforeach()
configure_file(${INPUT} ${OUTPUT} @ONLY)
