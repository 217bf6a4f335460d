/*
 * Each writer sets the content type before it sends the status, and the body goes last.
 */
#include "respond/respond.hpp"

#include <utility>

namespace quorvel::respond {

void WriteEncodedJSON(http::ResponseWriter& w, int status, std::string& body) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    // Changes the caller's string: {} becomes {} with a line feed, and sending the same string
    // again would add a second one.
    body += '\n';
    w.Write(body);
}

void WriteSharedJSON(http::ResponseWriter& w, int status, std::shared_ptr<const std::string> body) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    w.WriteShared(std::move(body));
    // A separate write, as the shared string is const and cannot be appended to.
    w.Write("\n");
}

void WriteSourceJSON(http::ResponseWriter& w, int status, std::shared_ptr<http::BodySource> body) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    w.WriteSource(std::move(body));
    w.Write("\n");
}

void WriteText(http::ResponseWriter& w, int status, std::string_view message) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    w.Write(message);
}

}  // namespace quorvel::respond
