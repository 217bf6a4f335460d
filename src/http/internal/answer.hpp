#pragma once

// Turning what a handler wrote into the bytes of an answer, and the server's
// own answers (refusals, OPTIONS *). A connection keeps one AnswerWriter and
// one Output for its whole life, so their buffers are reused from request to
// request.

#include "http/handler.hpp"
#include "http/internal/request_parser.hpp"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::http::internal {

// The answers waiting to go out on a connection, in order: text the server
// wrote and shared bodies sent by reference, gathered into one write.
class Output {
public:
    // Where answers are appended.
    std::string& Text() { return text; }

    // Sends body after the text written so far, without copying it.
    void AppendShared(std::shared_ptr<const std::string> body);

    bool Empty() const { return text.empty() && shared.empty(); }

    // The whole output as buffers; valid until the next change.
    std::span<const boost::asio::const_buffer> Buffers();

    // Forgets what was sent, keeping the storage.
    void Clear();

private:
    struct piece {
        std::size_t at;  // text.size() when the body was appended
        std::shared_ptr<const std::string> body;
    };

    std::string text;
    std::vector<piece> shared;
    std::vector<boost::asio::const_buffer> buffers;
};

// Collects one handler's answer. Fields count as they stand when the status
// goes out; Date and Content-Length are the server's.
class AnswerWriter : public ResponseWriter {
public:
    // Starts a new answer.
    void Reset();

    http::Header& Header() override { return header; }

    void WriteHeader(int code) override;

    void Write(std::string_view bytes) override;

    void WriteShared(std::shared_ptr<const std::string> body) override;

    int Status() const { return status; }

    // Appends the whole answer to out (without the body when head). close
    // becomes true when the handler asked to close; version is the
    // request's, for the keep-alive field of HTTP/1.0 answers.
    void Finish(Output& out, bool head, int version, bool& close);

private:
    struct piece {
        std::size_t at;  // body.size() when the shared body was written
        std::shared_ptr<const std::string> body;
    };

    http::Header header;
    int status = 200;
    bool wroteHeader = false;
    std::string fields;  // the handler's fields as sent, "Name: value\r\n" each
    std::string declaredLength;
    bool hasDate = false;
    bool hasConnection = false;
    bool saysClose = false;
    std::string body;
    std::vector<piece> shared;
    std::size_t sharedSize = 0;
};

// The server's own refusal: plain text, then the connection closes.
void AppendRefusal(Output& out, const Refusal& refusal);

// The answer to "OPTIONS *", which the server gives itself.
void AppendOptionsStar(Output& out, bool close, int version);

}  // namespace quorvel::http::internal
