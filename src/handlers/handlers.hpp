#pragma once

// The handler set shared by every endpoint: built once by New, then only read, so request
// threads use it without locking.

#include "base/error.hpp"
#include "http/handler.hpp"

#include <memory>
#include <string>

namespace quorvel::handlers {

// What the handler set is built from.
struct Dependencies {
    std::string Version;
    std::string AppName;
    std::string BaseURL;
};

class Handler {
public:
    // Use New.
    explicit Handler(const Dependencies& deps);

    const std::string& AppName() const { return appName; }

private:
    std::string version;
    std::string appName;
    std::string baseURL;
};

// Builds the handler set; fails when the landing-page template does not parse.
base::Result<std::shared_ptr<const Handler>> New(const Dependencies& deps);

}  // namespace quorvel::handlers
