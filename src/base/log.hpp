#pragma once

// The standard logger: each call writes one whole line to standard error,
// prefixed with the local date and time ("2009/01/23 01:23:23 ").
//
//   base::Printf("Overriding api.port from config (%s) with flag value (%s)", old, port);
//   base::Fatalf("ERROR: Failed to start server: %v", served.error());
//
// %s and %v insert the next argument's text, %d an integer, %% a percent
// sign. Arguments are text (anything that converts to std::string_view),
// base::Error (its message), integers and bools. A verb without an argument
// writes "%!s(MISSING)"; unused arguments are listed as "%!(EXTRA string=x)".

#include "base/error.hpp"

#include <array>
#include <span>
#include <string_view>
#include <type_traits>

namespace quorvel::base {

namespace detail {

// One argument as the formatter sees it.
struct logArg {
    enum class kind { text, error, boolean, signedInteger, unsignedInteger };
    kind type = kind::text;
    std::string_view text;  // text, error message, "true" or "false"
    long long signedValue = 0;
    unsigned long long unsignedValue = 0;
};

template <class T>
logArg toLogArg(const T& value) {
    logArg arg;
    if constexpr (std::is_same_v<T, Error>) {
        arg.type = logArg::kind::error;
        arg.text = value.Message();
    } else if constexpr (std::is_same_v<T, bool>) {
        arg.type = logArg::kind::boolean;
        arg.text = value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        arg.type = logArg::kind::signedInteger;
        arg.signedValue = value;
    } else if constexpr (std::is_integral_v<T>) {
        arg.type = logArg::kind::unsignedInteger;
        arg.unsignedValue = value;
    } else if constexpr (std::is_convertible_v<const T&, const char*>) {
        // A null C string would be undefined behaviour in std::string_view.
        const char* text = value;
        arg.text = text != nullptr ? std::string_view(text) : std::string_view("<nil>");
    } else {
        static_assert(std::is_convertible_v<const T&, std::string_view>,
                      "log arguments are text, base::Error, integers or bools");
        arg.text = std::string_view(value);
    }
    return arg;
}

// Formats one line and writes it, prefixed, to standard error under a mutex.
void writeLine(std::string_view format, std::span<const logArg> args);

// Ends the process with status 1 once standard streams are flushed.
[[noreturn]] void exitFatal();

}  // namespace detail

// Writes one formatted line to standard error.
template <class... Args>
void Printf(std::string_view format, const Args&... args) {
    const std::array<detail::logArg, sizeof...(Args)> list{detail::toLogArg(args)...};
    detail::writeLine(format, list);
}

// Writes line and a line break to standard error as it is, without the
// date prefix (for lines of a fixed format of their own), under the same lock.
void WriteRawLine(std::string_view line);

// Writes one formatted line like Printf, then ends the process with status 1.
template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
    Printf(format, args...);
    detail::exitFatal();
}

}  // namespace quorvel::base
