#pragma once

// How the service's answers are written: JSON and plain-text bodies, each with its content type,
// in the order headers, status, body; and the message body of every error answer.
//
//   respond::WriteJSON(w, 404, respond::Message(respond::NotFound));  // texts.hpp
//   respond::WriteText(w, 404, respond::NotFoundLine);

#include "http/handler.hpp"
#include "json/write.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::respond {

// Sets Content-Type to JSON, sends status, then the encoded payload and one line feed.
template <class T>
void WriteJSON(http::ResponseWriter& w, int status, const T& payload);

// Sets Content-Type to plain text, sends status, then message unchanged.
void WriteText(http::ResponseWriter& w, int status, std::string_view message);

// The message body {"message": text} of every error answer.
inline std::map<std::string, std::string> Message(std::string_view text) {
    return {{"message", std::string(text)}};
}

// WriteJSON for a body that is already encoded (without its final line feed, which this adds
// to body before sending it).
void WriteEncodedJSON(http::ResponseWriter& w, int status, std::string& body);

// WriteJSON for a body that is already encoded and shared (without its final
// line feed): the server may send it by reference instead of copying it.
void WriteSharedJSON(http::ResponseWriter& w, int status, std::shared_ptr<const std::string> body);

// WriteSharedJSON for a body made while it is sent (without its final line feed).
void WriteSourceJSON(http::ResponseWriter& w, int status, std::shared_ptr<http::BodySource> body);

template <class T>
void WriteJSON(http::ResponseWriter& w, int status, const T& payload) {
    std::string body = json::Marshal(payload);
    WriteEncodedJSON(w, status, body);
}

}  // namespace quorvel::respond
