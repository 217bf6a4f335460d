// Routes arbitrary paths two ways.
//
// Through a ServeMux holding the service's patterns, whose handlers only note
// their pattern: the answer must be the one a plain model of the rules gives
// (unclean paths and a subtree's bare root redirect, exact patterns beat
// subtrees, the longest subtree wins), and redirects must stay on this host,
// keep the query and settle within two hops.
//
// Through a FileServer over a small tree with arbitrary Range headers: a 200
// is a whole file or a folder listing, a 206 holds exact slices of one file,
// and nothing outside the served folder ever shows.

#include "base/files.hpp"
#include "http/file_server.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "support/recorder.hpp"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::fuzz {
namespace {

void require(bool holds) {
    if (!holds)
        std::abort();
}

constexpr std::array<std::string_view, 11> patterns{
    "/",
    "/health",
    "/login",
    "/demo/registrations",
    "/static/",
    "/favicon.ico",
    "/api/v1/categories",
    "/api/v1/locations",
    "/api/v1/reset",
    "/api/v1/registrations",
    "/api/v1/registrations/",
};

std::size_t slashes(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
}

std::optional<std::string> decoded(std::string_view text) {
    const auto encoded = boost::urls::make_pct_string_view(text);
    if (!encoded)
        return std::nullopt;
    return encoded->decode();
}

// Rooted, with no "." or ".." piece and no empty piece but the last.
bool clean(std::string_view rawPath) {
    if (!rawPath.starts_with('/'))
        return false;
    std::string_view rest = rawPath.substr(1);
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (piece == "." || piece == ".." || (piece.empty() && slash != std::string_view::npos))
            return false;
        if (slash == std::string_view::npos)
            return true;
        rest.remove_prefix(slash + 1);
    }
}

bool isSubtree(std::string_view pattern) {
    return pattern.ends_with('/');
}

// An exact pattern names one path: the same pieces, each decoded, and no
// encoded slash, so the decoded whole is the pattern with as many slashes.
bool matchesExact(std::string_view pattern, std::string_view rawPath) {
    return slashes(rawPath) == slashes(pattern) && decoded(rawPath) == pattern;
}

// A subtree holds the paths that begin with all its pieces and go on.
bool underSubtree(std::string_view pattern, std::string_view rawPath) {
    const std::size_t want = slashes(pattern);
    if (slashes(rawPath) < want)
        return false;
    std::size_t end = 0;
    for (std::size_t seen = 0; seen < want; ++end) {
        if (rawPath[end] == '/')
            ++seen;
    }
    return decoded(rawPath.substr(0, end)) == pattern;
}

bool atSubtreeRoot(std::string_view pattern, std::string_view rawPath) {
    return slashes(rawPath) + 1 == slashes(pattern) &&
           decoded(rawPath) == pattern.substr(0, pattern.size() - 1);
}

// What the mux should answer for rawPath: a pattern's name, "301" or "404".
std::string_view expectedRoute(std::string_view rawPath) {
    if (!clean(rawPath))
        return "301";
    for (const auto pattern : patterns) {
        if (!isSubtree(pattern) && matchesExact(pattern, rawPath))
            return pattern;
    }
    for (const auto pattern : patterns) {
        if (isSubtree(pattern) && atSubtreeRoot(pattern, rawPath))
            return "301";
    }
    std::string_view best;
    for (const auto pattern : patterns) {
        if (isSubtree(pattern) && underSubtree(pattern, rawPath) && pattern.size() > best.size())
            best = pattern;
    }
    return best.empty() ? std::string_view("404") : best;
}

http::ServeMux markerMux() {
    http::ServeMux mux;
    for (const auto pattern : patterns) {
        mux.Handle(std::string(pattern),
                   [pattern](http::ResponseWriter& w, const http::Request&) { w.Write(pattern); });
    }
    return mux;
}

void routePath(FuzzedDataProvider& input) {
    static const http::ServeMux mux = markerMux();
    constexpr std::array<std::string_view, 4> methods{"GET", "HEAD", "POST", "get"};
    http::Request r;
    r.Method = methods[input.ConsumeIntegralInRange<std::size_t>(0, methods.size() - 1)];
    r.RawPath = input.ConsumeRandomLengthString(256);
    // A path as sent never holds "?" or "#": the target's query starts there.
    std::erase_if(r.RawPath, [](char c) { return c == '?' || c == '#'; });
    r.Path = input.ConsumeRandomLengthString(256);
    r.RawQuery = input.ConsumeRandomLengthString(64);
    std::erase(r.RawQuery, '#');

    for (int hop = 0;; ++hop) {
        support::Recorder w;
        mux(w, r);
        const std::string_view want = expectedRoute(r.RawPath);
        if (w.Status != 301) {
            require(want == (w.Status == 404 ? "404" : w.Body));
            return;
        }
        require(want == "301" && hop < 2);
        const std::string location(w.SentHeader.Get("Location"));
        // Rooted but never "//host": a redirect must not leave this server.
        require(location.starts_with('/') && !location.starts_with("//"));
        const std::size_t mark = location.find('?');
        if (r.RawQuery.empty())
            require(mark == std::string::npos);
        else
            require(mark != std::string::npos && location.substr(mark + 1) == r.RawQuery);
        r.RawPath = location.substr(0, mark);
        r.Path = decoded(r.RawPath).value_or(r.RawPath);
    }
}

// The served folder is "public" of a larger tree, so a way out would show the
// secret's marker.
constexpr std::string_view secret = "SECRET-MARKER";

constexpr std::array<base::FileEntry, 9> files{{
    {"secret.txt", secret},
    {"public/digits.txt", "0123456789"},
    {"public/empty.txt", ""},
    {"public/page.html", "<p>hi</p>"},
    {"public/css/style.css", "body { color: red; }"},
    {"public/css/index.html", "<h1>index</h1>"},
    {"public/odd/a b%20c.txt", "abcdefghijklmnopqrstuvwxyz"},
    {"public/odd/sub/x.bin", std::string_view("\0\1\2\3", 4)},
    {"public/index.html", "<h1>home</h1>"},
}};

constexpr std::string_view listingHead =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

struct contentRange {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t size = 0;
};

std::optional<std::size_t> number(std::string_view& text, char stop) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + text.size() || *end != stop)
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return value;
}

// "bytes a-b/n", with a <= b < n.
std::optional<contentRange> parseContentRange(std::string_view text) {
    if (!text.starts_with("bytes "))
        return std::nullopt;
    text.remove_prefix(6);
    std::string terminated(text);
    terminated += '\n';
    std::string_view rest = terminated;
    const auto first = number(rest, '-');
    const auto last = number(rest, '/');
    const auto size = number(rest, '\n');
    if (!first || !last || !size || !rest.empty() || *first > *last || *last >= *size)
        return std::nullopt;
    return contentRange{*first, *last, *size};
}

// Whether part is bytes first..last of a served file of that size.
bool isSlice(const contentRange& range, std::string_view part) {
    if (part.size() != range.last - range.first + 1)
        return false;
    return std::any_of(files.begin() + 1, files.end(), [&](const base::FileEntry& f) {
        return f.Bytes.size() == range.size && f.Bytes.substr(range.first, part.size()) == part;
    });
}

bool isWholeFile(std::string_view body) {
    return std::any_of(files.begin() + 1, files.end(),
                       [&](const base::FileEntry& f) { return f.Bytes == body; });
}

// Each part of a multipart/byteranges body is a slice of one file, and the
// parts add up to no more than that file.
void checkMultipart(std::string_view body, std::string_view type) {
    constexpr std::string_view prefix = "multipart/byteranges; boundary=";
    require(type.starts_with(prefix));
    const std::string delimiter = "--" + std::string(type.substr(prefix.size()));
    std::size_t parts = 0;
    std::size_t total = 0;
    std::size_t fileSize = 0;
    for (std::string_view rest = body;; ++parts) {
        if (parts > 0) {
            require(rest.starts_with("\r\n"));
            rest.remove_prefix(2);
        }
        require(rest.starts_with(delimiter));
        rest.remove_prefix(delimiter.size());
        if (rest == "--\r\n")
            break;
        constexpr std::string_view rangeField = "\r\nContent-Range: ";
        require(rest.starts_with(rangeField));
        rest.remove_prefix(rangeField.size());
        const std::size_t lineEnd = rest.find("\r\n");
        require(lineEnd != std::string_view::npos);
        const auto range = parseContentRange(rest.substr(0, lineEnd));
        require(range.has_value());
        const std::size_t fieldsEnd = rest.find("\r\n\r\n");
        require(fieldsEnd != std::string_view::npos);
        rest.remove_prefix(fieldsEnd + 4);
        const std::size_t length = range->last - range->first + 1;
        require(rest.size() >= length && isSlice(*range, rest.substr(0, length)));
        rest.remove_prefix(length);
        require(fileSize == 0 || fileSize == range->size);
        fileSize = range->size;
        total += length;
    }
    require(parts >= 2 && total <= fileSize);
}

void serveFile(FuzzedDataProvider& input) {
    static const http::HandlerFunc server = http::FileServer(*base::FileTree(files).Sub("public"));
    http::Request r;
    r.Method = "GET";
    r.Path = input.ConsumeRandomLengthString(128);
    r.RawPath = r.Path;
    r.RawQuery = input.ConsumeRandomLengthString(32);
    const std::string range = input.ConsumeRandomLengthString(64);
    if (!range.empty())
        r.Header.Set("Range", range);
    if (input.ConsumeBool())
        r.Header.Set("If-Range", "\"tag\"");

    support::Recorder w;
    server(w, r);
    require(w.Body.find(secret) == std::string::npos);
    const std::string_view type = w.SentHeader.Get("Content-Type");
    switch (w.Status) {
        case 200:
            require(isWholeFile(w.Body) || w.Body.starts_with(listingHead));
            return;
        case 206:
            if (type.starts_with("multipart/"))
                return checkMultipart(w.Body, type);
            if (const auto got = parseContentRange(w.SentHeader.Get("Content-Range")))
                return require(isSlice(*got, w.Body));
            return require(false);
        case 301: {
            // Relative, so that it works below any stripped prefix, and
            // keeping the query.
            const std::string_view location = w.SentHeader.Get("Location");
            require(!location.empty() && !location.starts_with('/'));
            require(r.RawQuery.empty() || location.ends_with("?" + r.RawQuery));
            return;
        }
        case 404:
            return require(w.Body == "404 page not found\n");
        case 416:
            return;
        default:
            return require(false);
    }
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool())
        quorvel::fuzz::routePath(input);
    else
        quorvel::fuzz::serveFile(input);
    return 0;
}
