/*
 * Wraps a message as an Error, and turns an Error into a std::runtime_error for Result::value().
 */
#include "base/error.hpp"

#include <stdexcept>

namespace quorvel::base {

Error NewError(std::string message) {
    return Error(std::move(message));
}

void throw_exception_from_error(const Error& error, const boost::source_location&) {
    throw std::runtime_error(error.Message());
}

}  // namespace quorvel::base
