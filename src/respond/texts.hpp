#pragma once

// The texts the service answers with, each defined once: the endpoints, the role check and the
// route table write them, and the API description names them.
//
//   respond::WriteJSON(w, 404, respond::Message(respond::RegistrationNotFound));

#include <string_view>

namespace quorvel::respond {

// The messages of JSON error answers.
inline constexpr std::string_view NotFound = "Not found.";
inline constexpr std::string_view MethodNotAllowed = "Method not allowed.";
inline constexpr std::string_view NotAuthorized = "Not authorized.";
inline constexpr std::string_view AccessDenied = "Access denied.";
inline constexpr std::string_view AccessDeniedHere = "Access denied to this resource.";
inline constexpr std::string_view Unreadable = "Could not parse request data.";
inline constexpr std::string_view NotAuthenticated = "Could not authenticate user.";
inline constexpr std::string_view RegistrationNotFound = "Registration not found.";
inline constexpr std::string_view ServiceUnavailable = "Service unavailable.";
inline constexpr std::string_view TooManyLogins = "Too many login attempts.";

// The messages of JSON success answers.
inline constexpr std::string_view LoggedIn = "Login successful!";
inline constexpr std::string_view RegistrationDeleted = "Registration deleted successfully.";
inline constexpr std::string_view DatasetReset = "Dataset reset to base sample data.";

// Plain-text bodies: the root's 404 outside /api/, and the favicon's when no icon is embedded.
inline constexpr std::string_view RootNotFound =
    "Not found. This POC only serves /, /login, /health, /demo/registrations, and /api/v1/...\n";
inline constexpr std::string_view NotFoundLine = "Not found.\n";

}  // namespace quorvel::respond
