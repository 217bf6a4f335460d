#pragma once

// Turning what a handler wrote into the bytes of an answer, and the server's
// own answers (refusals, OPTIONS *). A connection keeps one AnswerWriter and
// one Output for its whole life, so their buffers are reused from request to
// request.

#include "http/handler.hpp"
#include "http/internal/body_file.hpp"
#include "http/internal/request_parser.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::http::internal {

// The answers waiting to go out on a connection, in order: text the server
// wrote, shared bodies sent by reference and body files sent with sendfile.
class Output {
public:
    // Where answers are appended.
    std::string& Text() { return text; }

    // Sends body after the text written so far, without copying it.
    void AppendShared(std::shared_ptr<const std::string> body);

    // Sends the file's bytes after the text written so far, from its pages.
    void AppendFile(std::shared_ptr<const BodyFile> file);

    bool Empty() const { return text.empty() && pieces.empty(); }

    enum class Sent { all, some, failed };

    // Sends as much as the non-blocking socket takes now, going on from
    // where the last call stopped: all, some (wait until it is writable, then
    // call again) or failed (ec says why). Nothing may be appended between
    // the first call and Clear.
    Sent Send(int socket, boost::system::error_code& ec);

    // Forgets what was sent, keeping the storage; drops the holds on bodies.
    void Clear();

private:
    struct piece {
        std::size_t at;  // text.size() when the body was appended
        std::shared_ptr<const std::string> body;
        std::shared_ptr<const BodyFile> file;  // instead of body
    };

    // A stretch of the output: bytes in memory, or a whole file.
    struct segment {
        const char* data = nullptr;
        std::size_t size = 0;
        const BodyFile* file = nullptr;
    };

    void prepare();

    std::string text;
    std::vector<piece> pieces;
    std::vector<segment> segments;  // made by the first Send
    bool prepared = false;
    std::size_t current = 0;  // the segment being sent
    std::size_t offset = 0;   // bytes of it already sent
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
