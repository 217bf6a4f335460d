#pragma once

// How the service's handlers answer and read bodies.
//
//   handlers::WriteJSON(w, 404, handlers::Message("Not found."));
//   models::Registration input;
//   if (!handlers::DecodeJSON(r, input)) return handlers::WriteJSON(w, 400, ...);

#include "base/error.hpp"
#include "http/handler.hpp"
#include "json/fields.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

#include <map>
#include <string>
#include <string_view>

namespace quorvel::handlers {

// Sets Content-Type to JSON, sends status, then the encoded payload and one line feed.
template <class T>
void WriteJSON(http::ResponseWriter& w, int status, const T& payload);

// Sets Content-Type to plain text, sends status, then message unchanged.
void WriteText(http::ResponseWriter& w, int status, std::string_view message);

// Reads the request body strictly into target: the first JSON value counts, unknown keys fail.
// A failed decode may leave target partly filled.
template <json::Record T>
base::Result<void> DecodeJSON(const http::Request& r, T& target) {
    return json::DecodeFirst(r.Body, target);
}

// The message body {"message": text} of every error answer.
inline std::map<std::string, std::string> Message(std::string_view text) {
    return {{"message", std::string(text)}};
}

// Sends an already-encoded JSON body (without its final line feed).
void writeEncodedJSON(http::ResponseWriter& w, int status, std::string& body);

template <class T>
void WriteJSON(http::ResponseWriter& w, int status, const T& payload) {
    std::string body = json::Marshal(payload);
    writeEncodedJSON(w, status, body);
}

}  // namespace quorvel::handlers
