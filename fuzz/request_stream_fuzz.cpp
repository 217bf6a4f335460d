// Feeds arbitrary bytes to a real connection twice: as one stream, and cut
// into reads where the input says. Its handler echoes what it was given.
//
// Each run must end without a stall, leave the connection closed once the
// stream has ended, and send nothing but whole answers: echoes and the
// server's own OPTIONS * answers, then perhaps one refusal. Only the last
// answer may say "Connection: close" (a refusal always does), and the
// connection ends its side before the stream ends exactly when it says so.
// The cuts must not change a byte of the answers but for the interim
// "100 Continue", which is sent only when a body is yet to come, and the
// date of OPTIONS *.
//
// Input: byte 0 is the number of cuts n (255: a read of one byte each), then
// n two-byte offsets (little-endian, taken modulo the stream's size), then
// the stream. The limits are small, so that fuzzed input reaches them. The
// seeds are the refusals the server tests expect, a few served streams, and
// what the fuzzer found.

#include "http/internal/replay.hpp"
#include "http/request.hpp"
#include "http/server.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fuzz {
namespace {

void require(bool holds) {
    if (!holds)
        std::abort();
}

constexpr std::size_t headerLimit = 300;
constexpr std::size_t bodyLimit = 100;
constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
// The echo sets its own, as the server's would change every second.
constexpr std::string_view fixedDate = "Thu, 01 Jan 1970 00:00:00 GMT";

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211u;
    }
    return hash;
}

// Printable ASCII but "%" as is, the rest percent-encoded, so that an echo
// never holds a line end.
std::string escaped(std::string_view text) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b > 0x20 && b < 0x7f && c != '%') {
            out += c;
            continue;
        }
        out += '%';
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

void appendNumber(std::string& out, std::uint64_t n) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
    out.append(digits, end);
}

// "method target version fields hash body-size body-hash"; path "/close"
// asks to close, "/empty" answers 204.
void echo(http::ResponseWriter& w, const http::Request& r) {
    std::uint64_t fields = 14695981039346656037u;
    for (const auto& [name, value] : r.Header.Fields())
        fields = fnv1a(fnv1a(fnv1a(fields, name), ": "), value + "\n");
    std::string summary = escaped(r.Method) + ' ' + escaped(r.Target) + ' ' + r.Proto + ' ';
    appendNumber(summary, r.Header.Fields().size());
    summary += ' ';
    appendNumber(summary, fields);
    summary += ' ';
    appendNumber(summary, r.Body.size());
    summary += ' ';
    appendNumber(summary, fnv1a(14695981039346656037u, r.Body));
    w.Header().Set("Date", fixedDate);
    w.Header().Set("X-Echo", summary);
    if (r.Path == "/close")
        w.Header().Set("Connection", "close");
    if (r.Path == "/empty")
        return w.WriteHeader(204);
    w.Write(summary + "\n");
}

// The answers without interim ones, and the date of OPTIONS * fixed.
std::string normalized(std::string_view sent) {
    std::string out;
    for (;;) {
        const std::size_t at = sent.find(continueLine);
        out += sent.substr(0, at);
        if (at == std::string_view::npos)
            break;
        sent.remove_prefix(at + continueLine.size());
    }
    constexpr std::string_view dateField = "\r\nDate: ";
    for (std::size_t at = out.find(dateField); at != std::string::npos;
         at = out.find(dateField, at + 1)) {
        if (out.size() - at - dateField.size() >= fixedDate.size())
            out.replace(at + dateField.size(), fixedDate.size(), fixedDate);
    }
    return out;
}

std::optional<std::string_view> field(std::string_view head, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = head.substr(at + key.size());
    return rest.substr(0, rest.find("\r\n"));
}

struct runEnd {
    std::size_t echoes = 0;
    bool saysClose = false;  // the last answer said it would close
};

// Walks the answers; aborts on anything but whole answers in the allowed order.
runEnd checkAnswers(std::string_view out) {
    runEnd end;
    while (!out.empty()) {
        require(!end.saysClose);
        require(out.starts_with("HTTP/1.1 ") && out.size() >= 12);
        int status = 0;
        std::from_chars(out.data() + 9, out.data() + 12, status);
        const std::size_t headEnd = out.find("\r\n\r\n");
        require(headEnd != std::string_view::npos);
        // Its status line's end starts the first field's key.
        const std::string_view head = out.substr(0, headEnd + 2);
        const auto echoed = field(head, "X-Echo");
        const auto length = field(head, "Content-Length");
        std::size_t size = 0;
        if (length)
            require(std::from_chars(length->data(), length->data() + length->size(), size).ec ==
                    std::errc());
        if (echoed) {
            require(status == 200 || status == 204);
            ++end.echoes;
            if (echoed->starts_with("HEAD ") || status == 204)
                size = 0;
            else
                require(out.substr(headEnd + 4, size) == std::string(*echoed) + "\n");
        } else {
            // OPTIONS *, or a refusal with its text.
            require(status == 200 || status >= 400);
            require(status != 200 || size == 0);
        }
        end.saysClose = field(head, "Connection") == "close";
        require(status < 400 || end.saysClose);
        require(out.size() >= headEnd + 4 + size);
        out.remove_prefix(headEnd + 4 + size);
    }
    return end;
}

std::string run(const std::vector<std::string_view>& reads) {
    std::size_t served = 0;
    const auto counted = [&served](http::ResponseWriter& w, const http::Request& r) {
        ++served;
        echo(w, r);
    };
    auto got = http::internal::Replay(
        {.Handler = counted, .MaxHeaderBytes = headerLimit, .MaxBodyBytes = bodyLimit}, reads);
    require(got.has_value());
    require(!got->Stalled && got->Closed);
    std::string out = normalized(got->Sent);
    const runEnd end = checkAnswers(out);
    require(end.echoes == served);
    require(end.saysClose == got->ClosedBeforeEnd);
    return out;
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel::fuzz;
    if (size == 0)
        return 0;
    const std::size_t wanted = data[0];
    std::size_t at = 1;
    std::vector<std::size_t> cuts;
    if (wanted != 255) {
        for (std::size_t i = 0; i < wanted && at + 2 <= size; ++i, at += 2)
            cuts.push_back(data[at] | std::size_t{data[at + 1]} << 8);
    }
    const std::string_view stream(reinterpret_cast<const char*>(data) + at, size - at);
    if (wanted == 255) {
        for (std::size_t i = 1; i < stream.size(); ++i)
            cuts.push_back(i);
    } else {
        for (auto& cut : cuts)
            cut %= stream.size() + 1;
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        if (cut > from)
            pieces.push_back(stream.substr(from, cut - from));
        from = std::max(from, cut);
    }
    pieces.push_back(stream.substr(from));

    const std::string whole = run({stream});
    const std::string split = run(pieces);
    if (split != whole)
        std::fprintf(stderr, "whole stream:\n%s\ncut into %zu reads:\n%s\n", whole.c_str(),
                     pieces.size(), split.c_str());
    require(split == whole);
    return 0;
}
