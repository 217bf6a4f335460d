#include "http/file_server.hpp"

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "http/internal/body_file.hpp"
#include "http/internal/path.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::http {

namespace urls = boost::urls;

namespace {

// Content types by lower-cased extension; anything else is octet-stream, as
// embedded files are known and guessing from bytes would only hide a gap here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> contentTypes{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
}};

std::string_view contentType(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos)
        return "application/octet-stream";
    const std::string_view ext = name.substr(dot);
    for (const auto& [known, type] : contentTypes) {
        if (base::EqualFoldASCII(known, ext))
            return type;
    }
    return "application/octet-stream";
}

// The last element of a path, trailing slashes ignored: "/a/b/" is "b",
// "/" is "/" and "" is ".".
std::string_view baseName(std::string_view path) {
    if (path.empty())
        return ".";
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/")
        return path;
    return path.substr(path.rfind('/') + 1);
}

// A name as a relative link: percent-escaped so "?", "#" or "%" stay part of
// the path, and led by "./" when a colon would make it read as a scheme.
std::string linkTo(std::string_view name) {
    static constexpr urls::grammar::lut_chars pathChars = urls::unreserved_chars + "$&+,/:;=@";
    std::string link = urls::encode(name, pathChars);
    const std::string_view first = std::string_view(link).substr(0, link.find('/'));
    if (first.find(':') != std::string_view::npos)
        link.insert(0, "./");
    return link;
}

// A redirect relative to the request's own path, so it works below any
// prefix that was stripped on the way here.
void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
    if (!r.RawQuery.empty()) {
        location += '?';
        location += r.RawQuery;
    }
    w.Header().Set("Location", location);
    w.WriteHeader(301);
}

void listFolder(ResponseWriter& w, const std::vector<base::DirEntry>& entries) {
    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& entry : entries) {
        std::string name(entry.Name);
        if (entry.IsFolder)
            name += '/';
        body += "<a href=\"";
        body += base::HTMLEscape(linkTo(name));
        body += "\">";
        body += base::HTMLEscape(name);
        body += "</a>\n";
    }
    body += "</pre>\n";
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(body);
}

struct byteRange {
    std::size_t start = 0;
    std::size_t length = 0;

    std::string contentRange(std::size_t size) const {
        return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
               std::to_string(size);
    }
};

enum class rangeError { none, invalid, noOverlap };

struct parsedRanges {
    std::vector<byteRange> ranges;  // empty: send the whole file
    rangeError error = rangeError::none;
};

// Digits only: no sign, no space, no empty text.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return n;
}

// A Range header against a file of size bytes. Ranges starting past the end
// are dropped; when that leaves none, nothing overlaps. Any syntax error
// makes the whole header invalid.
parsedRanges parseRange(std::string_view header, std::size_t size) {
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit))
        return {.ranges = {}, .error = rangeError::invalid};
    header.remove_prefix(unit.size());
    parsedRanges parsed;
    bool noOverlap = false;
    while (true) {
        const std::size_t comma = header.find(',');
        const std::string_view spec = base::TrimBlanks(header.substr(0, comma));
        if (!spec.empty()) {
            const std::size_t dash = spec.find('-');
            if (dash == std::string_view::npos)
                return {.ranges = {}, .error = rangeError::invalid};
            const std::string_view first = base::TrimBlanks(spec.substr(0, dash));
            const std::string_view last = base::TrimBlanks(spec.substr(dash + 1));
            byteRange range;
            if (first.empty()) {
                // "-n": the final n bytes, the whole file when n exceeds it.
                const auto n = parseNumber(last);
                if (!n)
                    return {.ranges = {}, .error = rangeError::invalid};
                if (*n == 0 || size == 0) {
                    noOverlap = true;
                } else {
                    range.length = static_cast<std::size_t>(std::min<std::uint64_t>(*n, size));
                    range.start = size - range.length;
                    parsed.ranges.push_back(range);
                }
            } else {
                const auto start = parseNumber(first);
                if (!start)
                    return {.ranges = {}, .error = rangeError::invalid};
                std::optional<std::uint64_t> end;
                if (!last.empty()) {
                    end = parseNumber(last);
                    if (!end || *end < *start)
                        return {.ranges = {}, .error = rangeError::invalid};
                }
                if (*start >= size) {
                    noOverlap = true;
                } else {
                    range.start = static_cast<std::size_t>(*start);
                    const std::uint64_t stop =
                        std::min<std::uint64_t>(end.value_or(size - 1), size - 1);
                    range.length = static_cast<std::size_t>(stop) - range.start + 1;
                    parsed.ranges.push_back(range);
                }
            }
        }
        if (comma == std::string_view::npos)
            break;
        header.remove_prefix(comma + 1);
    }
    if (noOverlap && parsed.ranges.empty())
        parsed.error = rangeError::noOverlap;
    return parsed;
}

std::optional<std::string> randomBoundary() {
    std::array<unsigned char, 30> bytes{};
    if (!base::RandomBytes(bytes))
        return std::nullopt;
    std::string boundary;
    for (const unsigned char b : bytes) {
        boundary += base::HexDigits[b >> 4];
        boundary += base::HexDigits[b & 0xf];
    }
    return boundary;
}

// Shared copies of the tree's large files, by path in the tree: a whole
// file then goes out the way cached answers do, from a body file.
using sharedFiles = std::map<std::string, std::shared_ptr<const std::string>, std::less<>>;

void collectLarge(const base::FileTree& tree, const std::string& folder, sharedFiles& out) {
    const auto entries = tree.ReadDir(folder.empty() ? "." : folder);
    if (!entries)
        return;
    for (const auto& entry : *entries) {
        const std::string path =
            folder.empty() ? std::string(entry.Name) : folder + "/" + std::string(entry.Name);
        if (entry.IsFolder) {
            collectLarge(tree, path, out);
        } else if (const auto bytes = tree.ReadFile(path);
                   bytes && bytes->size() >= internal::FileAbove) {
            out.emplace(path, std::make_shared<const std::string>(*bytes));
        }
    }
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view bytes, const std::shared_ptr<const std::string>& shared) {
    Header& header = w.Header();
    if (!header.Has("Content-Type"))
        header.Set("Content-Type", contentType(name));
    const std::size_t size = bytes.size();

    // Without a time or an ETag no If-Range can match, and a failed If-Range
    // means the whole file.
    parsedRanges parsed;
    const std::string_view range = r.Header.Get("Range");
    if (!range.empty() && !r.Header.Has("If-Range"))
        parsed = parseRange(range, size);
    switch (parsed.error) {
        case rangeError::none:
            break;
        case rangeError::noOverlap:
            // Clients that add a Range to every request still get an empty file.
            if (size == 0)
                break;
            header.Set("Content-Range", "bytes */" + std::to_string(size));
            return Error(w, "invalid range: failed to overlap", 416);
        case rangeError::invalid:
            return Error(w, "invalid range", 416);
    }

    // Ranges adding up to more than the file are a confused client or an
    // attack; either way the whole file is the cheaper answer.
    std::size_t total = 0;
    for (const auto& range : parsed.ranges)
        total += range.length;
    if (total > size)
        parsed.ranges.clear();

    std::optional<std::string> boundary;
    if (parsed.ranges.size() > 1) {
        boundary = randomBoundary();
        if (!boundary)
            parsed.ranges.clear();
    }

    header.Set("Accept-Ranges", "bytes");
    if (parsed.ranges.empty()) {
        w.WriteHeader(200);
        if (shared)
            return w.WriteShared(shared);
        return w.Write(bytes);
    }
    if (parsed.ranges.size() == 1) {
        const byteRange& range = parsed.ranges.front();
        header.Set("Content-Range", range.contentRange(size));
        w.WriteHeader(206);
        return w.Write(bytes.substr(range.start, range.length));
    }

    // Each part names the file's own type.
    const std::string type(header.Get("Content-Type"));
    header.Set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
    std::string body;
    for (const auto& range : parsed.ranges) {
        body += body.empty() ? "--" : "\r\n--";
        body += *boundary;
        body += "\r\nContent-Range: ";
        body += range.contentRange(size);
        body += "\r\nContent-Type: ";
        body += type;
        body += "\r\n\r\n";
        body += bytes.substr(range.start, range.length);
    }
    body += "\r\n--";
    body += *boundary;
    body += "--\r\n";
    w.WriteHeader(206);
    w.Write(body);
}

// Where a request's path, taken as rooted and cleaned, lies in the tree: "."
// for the root. A path already in clean form is used as it stands, so that
// serving a file builds no text; another is cleaned into spare.
std::string_view inTreePath(std::string_view path, std::string& spare) {
    const std::string_view relative = path.starts_with('/') ? path.substr(1) : path;
    if (relative.empty())
        return ".";
    if (base::IsTreePath(relative))
        return relative;
    spare = internal::cleanPath(path);
    return spare == "/" ? std::string_view(".") : std::string_view(spare).substr(1);
}

void serveFile(const base::FileTree& tree, const sharedFiles& large, ResponseWriter& w,
               const Request& r) {
    // The path is taken as rooted: "" is "/" and "index.html" is "/index.html".
    const std::string_view path = r.Path;
    const bool endsInSlash = path.empty() || path.ends_with('/');
    if (path == "index.html" || path.ends_with("/index.html"))
        return localRedirect(w, r, "./");

    std::string cleaned;
    const std::string_view inTree = inTreePath(path, cleaned);
    const auto info = tree.Stat(inTree);
    if (!info)
        return NotFound(w);

    // One canonical form for each: folders end in "/", files do not.
    if (info->IsFolder) {
        if (!endsInSlash)
            return localRedirect(w, r, std::string(baseName(path)) + "/");
        const auto entries = tree.ReadDir(inTree);
        if (!entries)
            return NotFound(w);
        return listFolder(w, *entries);
    }
    if (endsInSlash)
        return localRedirect(w, r, "../" + std::string(baseName(path)));

    const auto bytes = tree.ReadFile(inTree);
    if (!bytes)
        return NotFound(w);
    const auto copy = large.find(inTree);
    serveContent(w, r, inTree, *bytes, copy == large.end() ? nullptr : copy->second);
}

}  // namespace

HandlerFunc FileServer(base::FileTree tree) {
    auto large = std::make_shared<sharedFiles>();
    collectLarge(tree, "", *large);
    return [tree = std::move(tree), large = std::shared_ptr<const sharedFiles>(std::move(large))](
               ResponseWriter& w, const Request& r) { serveFile(tree, *large, w, r); };
}

}  // namespace quorvel::http
