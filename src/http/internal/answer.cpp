#include "http/internal/answer.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace quorvel::http::internal {

namespace {

// Bodies below this size are copied next to their header: one buffer is
// cheaper to send than two.
constexpr std::size_t shareAbove = 4096;

// What a body source is asked for at a time: enough to fill the socket's
// buffer in a few calls, little enough to keep for each slow client.
constexpr std::size_t sourceChunk = 64 * 1024;

// Buffers gathered into one sendmsg at most: a batch of pipelined answers
// holds two per shared body.
constexpr std::size_t maxGather = 64;

void appendNumber(std::string& out, std::size_t n) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, end);
}

void appendStatusLine(std::string& out, int status) {
    out += "HTTP/1.1 ";
    appendNumber(out, static_cast<std::size_t>(status));
    out += ' ';
    const std::string_view reason = StatusText(status);
    if (!reason.empty()) {
        out += reason;
    } else {
        out += "status code ";
        appendNumber(out, static_cast<std::size_t>(status));
    }
    out += "\r\n";
}

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// formatted once a second per thread.
std::string_view dateNow() {
    thread_local std::time_t formatted = -1;
    thread_local std::array<char, 32> text{};
    thread_local std::size_t size = 0;
    const std::time_t now = std::time(nullptr);
    if (now != formatted) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        size = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
        formatted = now;
    }
    return {text.data(), size};
}

// Token characters, the only ones a field name may hold.
constexpr std::array<bool, 256> tokenChars = [] {
    std::array<bool, 256> chars{};
    for (int c = 0; c < 256; ++c)
        chars[static_cast<std::size_t>(c)] =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
        chars[static_cast<unsigned char>(c)] = true;
    return chars;
}();

bool validFieldName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return tokenChars[static_cast<unsigned char>(c)];
    });
}

// Whether value holds a byte that could end a field line.
bool breaksLine(std::string_view value) {
    return value.find('\r') != std::string_view::npos ||
           value.find('\n') != std::string_view::npos || value.find('\0') != std::string_view::npos;
}

// Whether a comma-separated field value lists token, as "keep-alive, close" lists close.
bool hasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (base::EqualFoldASCII(base::TrimBlanks(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

// The connection field the server adds: close when it will close and the
// handler did not say so, keep-alive for an HTTP/1.0 client it keeps.
void appendConnection(std::string& out, bool close, bool saysClose, bool hasConnection,
                      int version) {
    if (close && !saysClose)
        appendField(out, "Connection", "close");
    else if (!close && version == 10 && !hasConnection)
        appendField(out, "Connection", "keep-alive");
}

}  // namespace

void Output::AppendShared(std::shared_ptr<const std::string> body) {
    if (!body || body->empty())
        return;
    piecesSize += body->size();
    pieces.push_back({.at = text.size(), .body = std::move(body), .file = nullptr, .source = {}});
}

void Output::AppendFile(std::shared_ptr<const BodyFile> file) {
    if (!file || file->Size() == 0)
        return;
    piecesSize += file->Size();
    pieces.push_back({.at = text.size(), .body = nullptr, .file = std::move(file), .source = {}});
}

void Output::AppendSource(std::shared_ptr<BodySource> body) {
    if (!body || body->Size() == 0)
        return;
    piecesSize += body->Size();
    pieces.push_back(
        {.at = text.size(), .body = nullptr, .file = nullptr, .source = std::move(body)});
}

void Output::MadeFrom(std::shared_ptr<const Currency> currency, std::uint64_t generation) {
    if (currency)
        marks.push_back({std::move(currency), generation, text.size() + piecesSize});
}

bool Output::SendsReplaced() const {
    return std::any_of(marks.begin(), marks.end(), [&](const mark& m) {
        return m.end > sentBytes && !m.currency->Current(m.generation);
    });
}

void Output::prepare() {
    segments.clear();
    std::size_t from = 0;
    for (const auto& p : pieces) {
        if (p.at > from)
            segments.push_back({.data = text.data() + from, .size = p.at - from});
        if (p.file)
            segments.push_back({.size = p.file->Size(), .file = p.file.get()});
        else if (p.source)
            segments.push_back({.size = p.source->Size(), .source = p.source.get()});
        else
            segments.push_back({.data = p.body->data(), .size = p.body->size()});
        from = p.at;
    }
    if (text.size() > from)
        segments.push_back({.data = text.data() + from, .size = text.size() - from});
    prepared = true;
    current = 0;
    offset = 0;
    chunk.clear();
    chunkSent = 0;
}

bool Output::fill(BodySource& source, std::size_t due) {
    if (chunkSent < chunk.size())
        return true;
    chunk.clear();
    chunkSent = 0;
    source.Next(chunk, std::min(due, sourceChunk));
    // A source that gives more than it promised is cut, one that gives
    // nothing ends the connection: either way the framing stays true.
    if (chunk.size() > due)
        chunk.resize(due);
    return !chunk.empty();
}

Output::Sent Output::Send(int socket, boost::system::error_code& ec) {
    if (!prepared)
        prepare();
    while (current < segments.size()) {
        const segment& s = segments[current];
        ssize_t n = 0;
        if (s.file != nullptr) {
            auto at = static_cast<off_t>(offset);
            n = ::sendfile(socket, s.file->Descriptor(), &at, s.size - offset);
        } else {
            // Memory up to the next file goes out in one call; MSG_MORE lets the
            // kernel put a header and the file after it into the same segments.
            // A source's bytes end the call unless they finish it.
            std::array<iovec, maxGather> iov{};
            std::size_t count = 0;
            std::size_t i = current;
            bool chunkUsed = false;  // the chunk holds one source's bytes at a time
            bool partial = false;    // a source has bytes after this call's
            for (; i < segments.size() && segments[i].file == nullptr && count < iov.size();
                 ++i, ++count) {
                const segment& g = segments[i];
                const std::size_t skip = i == current ? offset : 0;
                if (g.source == nullptr) {
                    iov[count].iov_base = const_cast<char*>(g.data + skip);
                    iov[count].iov_len = g.size - skip;
                    continue;
                }
                if (chunkUsed)
                    break;
                if (!fill(*g.source, g.size - skip)) {
                    ec = make_error_code(boost::system::errc::io_error);
                    return Sent::failed;
                }
                chunkUsed = true;
                iov[count].iov_base = chunk.data() + chunkSent;
                iov[count].iov_len = chunk.size() - chunkSent;
                if (skip + chunk.size() - chunkSent < g.size) {
                    partial = true;
                    ++count;
                    break;
                }
            }
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = count;
            const bool moreNext = partial || (i < segments.size() && segments[i].file != nullptr);
            n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | (moreNext ? MSG_MORE : 0));
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Sent::some;
            ec.assign(errno, boost::system::system_category());
            return Sent::failed;
        }
        if (n == 0) {
            // Only a file that lost its bytes sends nothing; sealed ones cannot.
            ec = make_error_code(boost::system::errc::io_error);
            return Sent::failed;
        }
        sentBytes += static_cast<std::uint64_t>(n);
        auto left = static_cast<std::size_t>(n);
        while (left > 0) {
            const bool fromChunk = segments[current].source != nullptr;
            // A source's bytes sent are those of its chunk, never more.
            const std::size_t rest =
                fromChunk ? chunk.size() - chunkSent : segments[current].size - offset;
            const std::size_t taken = std::min(left, rest);
            left -= taken;
            offset += taken;
            if (fromChunk)
                chunkSent += taken;
            if (offset == segments[current].size) {
                ++current;
                offset = 0;
            }
        }
    }
    return Sent::all;
}

void Output::Clear() {
    text.clear();
    pieces.clear();
    piecesSize = 0;
    marks.clear();
    segments.clear();
    prepared = false;
    current = 0;
    offset = 0;
    // A source's chunk is given back: an idle connection keeps no buffer of
    // that size.
    if (chunk.capacity() > 0)
        std::string().swap(chunk);
    chunkSent = 0;
    sentBytes = 0;
}

void AnswerWriter::Reset() {
    header.Clear();
    status = 200;
    wroteHeader = false;
    fields.clear();
    declaredLength.clear();
    hasDate = hasConnection = saysClose = false;
    body.clear();
    shared.clear();
    sharedSize = 0;
    currency.reset();
    generation = 0;
}

void AnswerWriter::WriteHeader(int code) {
    if (wroteHeader)
        return;
    wroteHeader = true;
    status = code;
    // The fields go out as they stand now; later changes do not count.
    for (const auto& [name, value] : header.Fields()) {
        if (!validFieldName(name))
            continue;
        if (base::EqualFoldASCII(name, "Content-Length")) {
            if (declaredLength.empty())
                declaredLength.assign(base::TrimBlanks(value));
            continue;
        }
        // Every answer is framed by its length; a handler's framing would lie.
        if (base::EqualFoldASCII(name, "Transfer-Encoding"))
            continue;
        if (base::EqualFoldASCII(name, "Date"))
            hasDate = true;
        if (base::EqualFoldASCII(name, "Connection")) {
            hasConnection = true;
            saysClose = saysClose || hasToken(value, "close");
        }
        fields += name;
        fields += ": ";
        // Line breaks become spaces, so that no value can start a field or an
        // answer of its own.
        const std::size_t start = fields.size();
        fields += value;
        if (breaksLine(value))
            std::replace_if(
                fields.begin() + static_cast<std::ptrdiff_t>(start), fields.end(),
                [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
        fields += "\r\n";
    }
}

void AnswerWriter::Write(std::string_view bytes) {
    WriteHeader(200);
    body.append(bytes);
}

void AnswerWriter::WriteShared(std::shared_ptr<const std::string> bytes) {
    WriteHeader(200);
    if (!bytes || bytes->empty())
        return;
    if (bytes->size() <= shareAbove) {
        body.append(*bytes);
        return;
    }
    sharedSize += bytes->size();
    shared.push_back({body.size(), std::move(bytes)});
}

void AnswerWriter::WriteSource(std::shared_ptr<BodySource> source) {
    WriteHeader(200);
    if (!source || source->Size() == 0)
        return;
    sharedSize += source->Size();
    shared.push_back({.at = body.size(), .body = nullptr, .source = std::move(source)});
}

void AnswerWriter::MadeFrom(std::shared_ptr<const Currency> made, std::uint64_t at) {
    currency = std::move(made);
    generation = at;
}

void AnswerWriter::Finish(Output& out, bool head, int version, bool& close) {
    WriteHeader(200);
    close = close || saysClose;
    std::string& text = out.Text();
    appendStatusLine(text, status);
    text += fields;
    if (!hasDate)
        appendField(text, "Date", dateNow());
    const bool bodyAllowed = status / 100 != 1 && status != 204 && status != 304;
    const std::size_t size = body.size() + sharedSize;
    if (bodyAllowed) {
        text += "Content-Length: ";
        // A handler answering HEAD may state the length of the body it skips.
        if (head && size == 0 && base::AllDigitsASCII(declaredLength))
            text += declaredLength;
        else
            appendNumber(text, size);
        text += "\r\n";
    }
    appendConnection(text, close, saysClose, hasConnection, version);
    text += "\r\n";
    if (!bodyAllowed || head) {
        // Nothing of the bodies goes out, so nothing may keep them until the
        // connection's next request.
        shared.clear();
        return;
    }
    std::size_t from = 0;
    for (std::size_t i = 0; i < shared.size(); ++i) {
        auto& p = shared[i];
        text.append(body, from, p.at - from);
        from = p.at;
        if (p.source) {
            out.AppendSource(std::move(p.source));
            continue;
        }
        // What the handler wrote after the body, up to the next shared one
        // or the end: a short tail (a JSON line feed) goes into the body's
        // file, so the answer leaves in one sendfile.
        const std::size_t until = i + 1 < shared.size() ? shared[i + 1].at : body.size();
        const std::string_view tail = std::string_view(body).substr(from, until - from);
        bool folded = true;
        auto file = FileFor(p.body, tail);
        if (!file && tail.size() > TailAtMost) {
            folded = false;
            file = FileFor(p.body, {});
        }
        if (file) {
            // The file is a copy: the answer on its way keeps it, not the body.
            p.body.reset();
            out.AppendFile(std::move(file));
            if (folded)
                from = until;
        } else {
            out.AppendShared(std::move(p.body));
        }
    }
    text.append(body, from, std::string::npos);
    out.MadeFrom(std::move(currency), generation);
}

void AppendRefusal(Output& out, const Refusal& refusal) {
    std::string& text = out.Text();
    appendStatusLine(text, refusal.Status);
    appendField(text, "Content-Type", "text/plain; charset=utf-8");
    appendField(text, "X-Content-Type-Options", "nosniff");
    appendField(text, "Connection", "close");
    text += "Content-Length: ";
    appendNumber(text, refusal.Message.size() + 1);
    text += "\r\n\r\n";
    text += refusal.Message;
    text += '\n';
}

void AppendOptionsStar(Output& out, bool close, int version) {
    std::string& text = out.Text();
    appendStatusLine(text, 200);
    appendField(text, "Date", dateNow());
    appendField(text, "Content-Length", "0");
    appendConnection(text, close, false, false, version);
    text += "\r\n";
}

}  // namespace quorvel::http::internal
