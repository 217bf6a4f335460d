# Writes the version source from git: "version [<hash>-<branch>]. git is [<state>]."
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
string(REPLACE "\\" "\\\\" QUORVEL_VERSION_ESCAPED "${QUORVEL_VERSION}")
string(REPLACE "\"" "\\\"" QUORVEL_VERSION_ESCAPED "${QUORVEL_VERSION_ESCAPED}")
configure_file(${INPUT} ${OUTPUT} @ONLY)
