#include "http/router.hpp"

#include "base/text.hpp"
#include "http/derive.hpp"
#include "http/internal/path.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quorvel::http {

namespace urls = boost::urls;

namespace {

// One segment of a request path. Compared decoded, so "heal%74h" is "health"
// and "a%2Fb" stays one segment; a segment with a broken escape cannot be
// decoded and is compared as sent, as is one without escapes.
struct pathSegment {
    std::string_view raw;
    urls::decode_view decoded;
    bool valid = false;  // decoded holds the segment
};

bool segmentIs(const pathSegment& segment, std::string_view want) {
    return segment.valid ? segment.decoded == want : segment.raw == want;
}

// Calls visit with each piece of a rooted path between literal slashes:
// "/" gives "", "/a/b/" gives "a", "b", "".
template <class Visit>
void forEachSegment(std::string_view path, Visit visit) {
    std::string_view rest = path.substr(std::min<std::size_t>(1, path.size()));
    for (;;) {
        const std::size_t slash = rest.find('/');
        visit(rest.substr(0, slash));
        if (slash == std::string_view::npos)
            return;
        rest.remove_prefix(slash + 1);
    }
}

// Segments of a request path; the usual few live on the stack.
using pathSegments = boost::container::small_vector<pathSegment, 16>;

pathSegments splitPath(std::string_view rawPath) {
    pathSegments segments;
    segments.reserve(static_cast<std::size_t>(std::count(rawPath.begin(), rawPath.end(), '/')));
    forEachSegment(rawPath, [&](std::string_view piece) {
        pathSegment segment{.raw = piece, .decoded = {}, .valid = false};
        // A piece without escapes decodes to itself: comparing it as sent is the same, and quicker.
        if (piece.find('%') == std::string_view::npos) {
            segments.push_back(segment);
            return;
        }
        if (const auto encoded = urls::make_pct_string_view(piece)) {
            segment.decoded = **encoded;
            segment.valid = true;
        }
        segments.push_back(segment);
    });
    return segments;
}

// Whether path begins with the segments of want.
bool startsWith(const pathSegments& path, const std::vector<std::string>& want) {
    if (path.size() < want.size())
        return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!segmentIs(path[i], want[i]))
            return false;
    }
    return true;
}

bool equals(const pathSegments& path, const std::vector<std::string>& want) {
    return path.size() == want.size() && startsWith(path, want);
}

// A clean path is rooted and has no empty segment but the last (no "//")
// and no "." or ".." segment.
bool isClean(std::string_view rawPath) {
    if (rawPath.empty() || rawPath.front() != '/')
        return false;
    bool clean = true;
    std::size_t left = static_cast<std::size_t>(std::count(rawPath.begin(), rawPath.end(), '/'));
    forEachSegment(rawPath, [&](std::string_view piece) {
        --left;
        if (piece == "." || piece == ".." || (piece.empty() && left > 0))
            clean = false;
    });
    return clean;
}

// The path to redirect an unclean one to: cleaned, with the trailing slash
// kept so that a subtree stays a subtree. Works on the text as sent.
std::string redirectPath(std::string_view rawPath) {
    std::string cleaned = internal::cleanPath(rawPath);
    if (rawPath.ends_with('/') && cleaned != "/")
        cleaned += '/';
    return cleaned;
}

std::string withQuery(std::string path, const Request& r) {
    if (!r.RawQuery.empty()) {
        path += '?';
        path += r.RawQuery;
    }
    return path;
}

[[noreturn]] void badPattern(const std::string& pattern, const char* why) {
    std::fprintf(stderr, "http: invalid pattern \"%s\": %s\n", pattern.c_str(), why);
    std::abort();
}

}  // namespace

void ServeMux::Handle(std::string pattern, HandlerFunc handler) {
    if (pattern.empty())
        badPattern(pattern, "empty");
    if (pattern.front() != '/')
        badPattern(pattern, "must start with /");
    if (!handler)
        badPattern(pattern, "nil handler");
    const auto samePattern = [&](const route& known) { return known.pattern == pattern; };
    if (std::any_of(exact.begin(), exact.end(), samePattern) ||
        std::any_of(subtrees.begin(), subtrees.end(), samePattern))
        badPattern(pattern, "registered twice");

    route added{.pattern = pattern, .segments = {}, .handler = std::move(handler)};
    forEachSegment(pattern, [&](std::string_view piece) { added.segments.emplace_back(piece); });
    if (!pattern.ends_with('/')) {
        exact.push_back(std::move(added));
        return;
    }
    // The final empty segment stands for "anything below"; matching checks it
    // by requiring at least one segment more than the rest.
    added.segments.pop_back();
    const auto at = std::find_if(subtrees.begin(), subtrees.end(), [&](const route& known) {
        return known.segments.size() < added.segments.size();
    });
    subtrees.insert(at, std::move(added));
}

void ServeMux::operator()(ResponseWriter& w, const Request& r) const {
    if (!isClean(r.RawPath))
        return Redirect(w, r, withQuery(redirectPath(r.RawPath), r), 301);

    const pathSegments segments = splitPath(r.RawPath);
    for (const auto& known : exact) {
        if (equals(segments, known.segments))
            return known.handler(w, r);
    }
    // "/static" when only "/static/" is registered: send the client to the
    // subtree so relative links there resolve.
    for (const auto& known : subtrees) {
        if (equals(segments, known.segments))
            return Redirect(w, r, withQuery(r.RawPath + "/", r), 301);
    }
    for (const auto& known : subtrees) {
        if (segments.size() > known.segments.size() && startsWith(segments, known.segments))
            return known.handler(w, r);
    }
    NotFound(w);
}

HandlerFunc StripPrefix(std::string prefix, HandlerFunc h) {
    return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, const Request& r) {
        if (!r.Path.starts_with(prefix))
            return NotFound(w);
        ServeWithoutPrefix(h, w, r, prefix);
    };
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
    Header& header = w.Header();
    const bool hadContentType = header.Has("Content-Type");
    header.Set("Location", url);
    if (!hadContentType && (r.Method == "GET" || r.Method == "HEAD"))
        header.Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(code);
    // A body only for GET: HEAD must have none and other methods' clients do
    // not show it; a caller that chose its own Content-Type writes its own.
    if (!hadContentType && r.Method == "GET") {
        std::string body = "<a href=\"";
        body += base::HTMLEscape(url);
        body += "\">";
        body += StatusText(code);
        body += "</a>.\n\n";
        w.Write(body);
    }
}

}  // namespace quorvel::http
