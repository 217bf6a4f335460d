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
// wrote, shared bodies sent by reference, body files sent with sendfile and
// bodies made piece by piece as the socket takes them.
class Output {
public:
    // Where answers are appended.
    std::string& Text() { return text; }

    // Sends body after the text written so far, without copying it.
    void AppendShared(std::shared_ptr<const std::string> body);

    // Sends the file's bytes after the text written so far, from its pages.
    void AppendFile(std::shared_ptr<const BodyFile> file);

    // Sends body's bytes after the text written so far, asking for a few
    // tens of kilobytes at a time.
    void AppendSource(std::shared_ptr<BodySource> body);

    // Marks what was appended since the last mark as made from the data at
    // generation, which currency tells from newer ones.
    void MadeFrom(std::shared_ptr<const Currency> currency, std::uint64_t generation);

    bool Empty() const { return text.empty() && pieces.empty(); }

    enum class Sent { all, some, failed };

    // Sends as much as the non-blocking socket takes now, going on from
    // where the last call stopped: all, some (wait until it is writable, then
    // call again) or failed (ec says why). Nothing may be appended between
    // the first call and Clear.
    Sent Send(int socket, boost::system::error_code& ec);

    // The bytes sent since Clear.
    std::uint64_t SentBytes() const { return sentBytes; }

    // Whether some of what is still to send was marked as made from data
    // that have been replaced since.
    bool SendsReplaced() const;

    // Whether anything appended was marked with MadeFrom.
    bool Marked() const { return !marks.empty(); }

    // Forgets what was sent, keeping the storage; drops the holds on bodies.
    void Clear();

private:
    struct piece {
        std::size_t at;  // text.size() when the body was appended
        std::shared_ptr<const std::string> body;
        std::shared_ptr<const BodyFile> file;  // instead of body
        std::shared_ptr<BodySource> source;    // instead of either
    };

    // A stretch of the output: bytes in memory, a whole file or a whole source.
    struct segment {
        const char* data = nullptr;
        std::size_t size = 0;
        const BodyFile* file = nullptr;
        BodySource* source = nullptr;
    };

    // The end of a stretch made from data that may be replaced.
    struct mark {
        std::shared_ptr<const Currency> currency;
        std::uint64_t generation = 0;
        std::uint64_t end = 0;  // its last byte's offset in the output, plus one
    };

    void prepare();

    // Makes sure the chunk holds bytes of source still to send, due of which
    // are left; false when the source gave none.
    bool fill(BodySource& source, std::size_t due);

    std::string text;
    std::vector<piece> pieces;
    std::uint64_t piecesSize = 0;  // bytes of the pieces appended
    std::vector<mark> marks;
    std::vector<segment> segments;  // made by the first Send
    bool prepared = false;
    std::size_t current = 0;  // the segment being sent
    std::size_t offset = 0;   // bytes of it already sent
    // The bytes a source segment gave and which of them have gone; only the
    // first source not yet sent uses it.
    std::string chunk;
    std::size_t chunkSent = 0;
    std::uint64_t sentBytes = 0;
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

    void WriteSource(std::shared_ptr<BodySource> body) override;

    void MadeFrom(std::shared_ptr<const Currency> currency, std::uint64_t generation) override;

    int Status() const { return status; }

    // Appends the whole answer to out (without the body when head). close
    // becomes true when the handler asked to close; version is the
    // request's, for the keep-alive field of HTTP/1.0 answers.
    void Finish(Output& out, bool head, int version, bool& close);

private:
    struct piece {
        std::size_t at;  // body.size() when the shared body was written
        std::shared_ptr<const std::string> body;
        std::shared_ptr<BodySource> source;  // instead of body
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
    std::shared_ptr<const Currency> currency;
    std::uint64_t generation = 0;
};

// The server's own refusal: plain text, then the connection closes.
void AppendRefusal(Output& out, const Refusal& refusal);

// The answer to "OPTIONS *", which the server gives itself.
void AppendOptionsStar(Output& out, bool close, int version);

}  // namespace quorvel::http::internal
