#pragma once

// Errors as values. A call that can fail returns base::Result<T>; the caller
// tests it before using *r and passes the error on or makes its own:
//
//   base::Result<int> port = ParsePort(text);
//   if (!port) return port.error();
//   return base::NewError("invalid token");

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace quorvel::base {

// A short lower-case sentence without a final stop.
class Error {
public:
    Error() = default;

    const std::string& Message() const { return message; }

    bool operator==(const Error&) const = default;

    friend Error NewError(std::string message);

private:
    explicit Error(std::string text)
        : message(std::move(text)) {}

    std::string message;
};

Error NewError(std::string message);

template <class T>
using Result = boost::system::result<T, Error>;

// Only here so that Result::value() compiles; our code tests results instead.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& loc);

}  // namespace quorvel::base
