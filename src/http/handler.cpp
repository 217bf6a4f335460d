/*
 * Builds the plain-text error answers and the default for streamed bodies from the writer's own
 * virtual calls, and maps status codes to reason phrases. Nothing here keeps state, but order
 * counts: fields are changed before WriteHeader, and the body follows it.
 */
#include "http/handler.hpp"

#include <algorithm>
#include <string>

namespace quorvel::http {

void ResponseWriter::WriteSource(std::shared_ptr<BodySource> body) {
    // A null body writes nothing, not even the implied 200; an empty one still reaches Write,
    // which sends it.
    if (!body)
        return;
    std::string bytes;
    bytes.reserve(body->Size());
    while (bytes.size() < body->Size()) {
        const std::size_t before = bytes.size();
        body->Next(bytes, body->Size() - bytes.size());
        // A source that adds nothing would keep this loop running forever, so the body ends short
        // instead.
        if (bytes.size() == before)
            break;
    }
    // Next may append more than it was asked for: with a Size() of 10 and 12 bytes gathered, 10
    // are written.
    bytes.resize(std::min(bytes.size(), body->Size()));
    Write(bytes);
}

void Error(ResponseWriter& w, std::string_view message, int status) {
    // A length set earlier for another body would not fit this message.
    w.Header().Del("Content-Length");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    // Ignored when a status is already out; the message is then still appended to the body.
    w.WriteHeader(status);
    std::string body(message);
    body += '\n';
    w.Write(body);
}

void NotFound(ResponseWriter& w) {
    // Error adds the line feed itself, so the constant's own is dropped: 19 bytes become 18.
    Error(w, NotFoundBody.substr(0, NotFoundBody.size() - 1), 404);
}

std::string_view StatusText(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            // The status line writer tests for this empty text and puts "status code 418", say, in
            // its place.
            return "";
    }
}

}  // namespace quorvel::http
