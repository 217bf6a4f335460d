/*
 * Wraps a handler and, once it returns, hands one line about the exchange to a sink. The handler
 * writes to a counting writer that forwards each call and is left holding the status and body size
 * for the line. Request text is escaped inside quotes, while the peer's address loses its port and
 * stands bare. Each call has its own counter, so requests share only the handler and the sink.
 */
#include "http/access_log.hpp"

#include "base/ascii.hpp"

#include <ctime>
#include <memory>
#include <utility>

namespace quorvel::http {

namespace {

// Passes everything on and notes the status and the body's size.
class countingWriter : public ResponseWriter {
public:
    explicit countingWriter(ResponseWriter& inner)
        : next(inner) {}

    http::Header& Header() override { return next.Header(); }

    void WriteHeader(int code) override {
        // The first code is the one logged: after WriteHeader(404), the WriteHeader(200) made by
        // each body write leaves status at 404. Repeats still reach the inner writer.
        if (!wroteHeader) {
            wroteHeader = true;
            status = code;
        }
        next.WriteHeader(code);
    }

    void Write(std::string_view bytes) override {
        WriteHeader(200);
        size += bytes.size();
        next.Write(bytes);
    }

    void WriteShared(std::shared_ptr<const std::string> body) override {
        WriteHeader(200);
        // The size must be read before the move below empties body; a null body adds nothing.
        if (body)
            size += body->size();
        next.WriteShared(std::move(body));
    }

    void WriteSource(std::shared_ptr<BodySource> body) override {
        WriteHeader(200);
        if (body)
            size += body->Size();
        next.WriteSource(std::move(body));
    }

    void MadeFrom(std::shared_ptr<const Currency> currency, std::uint64_t generation) override {
        next.MadeFrom(std::move(currency), generation);
    }

    int status = 200;
    std::size_t size = 0;

private:
    ResponseWriter& next;
    bool wroteHeader = false;
};

// A field value in quotes, with quotes, backslashes and control bytes
// escaped so that no client can forge a line or a field.
void appendQuoted(std::string& out, std::string_view value) {
    out += '"';
    if (value.empty())
        out += '-';
    for (const char c : value) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass the < 0x20 test, so
        // UTF-8 text would be escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += base::HexDigits[byte >> 4];
            out += base::HexDigits[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
}

// The peer's address without its port: "127.0.0.1", "::1".
std::string_view hostOf(std::string_view remoteAddr) {
    if (remoteAddr.starts_with('[')) {
        // For "[::1]:80" close is 4, so three characters from index 1 give "::1".
        const auto close = remoteAddr.find(']');
        return close == std::string_view::npos ? remoteAddr : remoteAddr.substr(1, close - 1);
    }
    const auto colon = remoteAddr.rfind(':');
    return colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon);
}

}  // namespace

std::string CombinedLogLine(const Request& r, int status, std::size_t bodyBytes,
                            std::chrono::system_clock::time_point at) {
    std::string line;
    line.reserve(160);
    const std::string_view host = hostOf(r.RemoteAddr);
    line += host.empty() ? std::string_view("-") : host;
    line += " - - [";
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[40];
    // strftime returns the length it wrote, 26 for "20/Dec/2026:15:00:00 +0000", so the terminator
    // stays out of the line.
    line.append(stamp, std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S %z", &local));
    line += "] ";
    std::string requestLine = r.Method;
    requestLine += ' ';
    requestLine += r.Target;
    requestLine += ' ';
    requestLine += r.Proto.empty() ? std::string_view("HTTP/1.1") : std::string_view(r.Proto);
    appendQuoted(line, requestLine);
    line += ' ';
    line += std::to_string(status);
    line += ' ';
    line += bodyBytes == 0 ? std::string("-") : std::to_string(bodyBytes);
    line += ' ';
    appendQuoted(line, r.Header.Get("Referer"));
    line += ' ';
    appendQuoted(line, r.Header.Get("User-Agent"));
    return line;
}

HandlerFunc AccessLog(HandlerFunc next, LineSink sink) {
    return [next = std::move(next), sink = std::move(sink)](ResponseWriter& w, const Request& r) {
        // Lives on this call's stack, so next must not keep the writer after it returns. If next
        // throws, no line is written.
        countingWriter counted(w);
        next(counted, r);
        // A HEAD answer carries no body, whatever the handler wrote, so it is logged as "-".
        const std::size_t sent = r.Method == "HEAD" ? 0 : counted.size;
        sink(CombinedLogLine(r, counted.status, sent, std::chrono::system_clock::now()));
    };
}

}  // namespace quorvel::http
