#include "http/internal/request_parser.hpp"

#include "base/ascii.hpp"
#include "http/header.hpp"
#include "http/query.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <limits>

namespace quorvel::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

RequestParser::RequestParser(Request& into, std::size_t limit, std::size_t bodyLimit)
    : request(into)
    , headerLimit(limit)
    , chunksLeft(bodyLimit) {
    header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limit, std::numeric_limits<std::uint32_t>::max())));
    body_limit(static_cast<std::uint64_t>(bodyLimit));
}

std::size_t RequestParser::Put(boost::asio::const_buffer bytes, beast::error_code& ec) {
    const std::string_view pending(static_cast<const char*>(bytes.data()), bytes.size());
    if (is_header_done())
        return chunked() ? putChunked(pending, ec) : put(bytes, ec);
    const bool ended = headerEnds(pending);
    if (!ended && pending.size() < headerLimit) {
        // Two bytes are too few for Beast to start waiting, and it consumes
        // nothing before the request line is whole.
        constexpr std::size_t early = 2;
        return put(boost::asio::const_buffer(pending.data(), std::min(pending.size(), early)), ec);
    }
    if (!ended) {
        // Past the limit: refused, unless its first bytes are malformed.
        // Beast parses a header on its own line by line, so it counts only
        // the fields against the limit and may take some of them without
        // noticing.
        const std::size_t used = put(boost::asio::const_buffer(pending.data(), headerLimit), ec);
        if (!ec || ec == bhttp::error::need_more)
            ec = bhttp::error::header_limit;
        return used;
    }
    const std::size_t used = put(bytes, ec);
    // A header that has ended but leaves Beast wanting more is malformed
    // ("GET / H\r\n\r\n"); only the bytes after its end could say how.
    if (!is_header_done() && (ec == bhttp::error::need_more || ec == bhttp::error::header_limit))
        ec = bhttp::error::bad_line_ending;
    return used;
}

std::size_t RequestParser::putChunked(std::string_view pending, beast::error_code& ec) {
    std::size_t consumed = 0;
    for (;;) {
        const std::size_t window = std::min(pending.size() - consumed, headerLimit);
        const std::size_t used =
            put(boost::asio::const_buffer(pending.data() + consumed, window), ec);
        consumed += used;
        if (ec != bhttp::error::need_more || is_done())
            return consumed;
        if (used == 0) {
            if (window == headerLimit)
                ec = bhttp::error::bad_chunk;
            return consumed;
        }
        // The window ended inside a chunk's line that the bytes after it may finish.
        if (consumed == pending.size())
            return consumed;
        ec = {};
    }
}

bool RequestParser::headerEnds(std::string_view pending) {
    // Only an end within the limit counts, and the search stops there, short
    // of the body and the requests after it.
    const std::string_view head = pending.substr(0, headerLimit);
    const std::size_t from = std::min(searched, head.size());
    const std::size_t crlf = head.find("\r\n\r\n", from);
    // Line feeds alone ("\n\n", as a person typing to the port sends) end a
    // header too, to be refused.
    const std::size_t lf = head.substr(0, crlf).find("\n\n", from);
    if (crlf == std::string_view::npos && lf == std::string_view::npos) {
        searched = head.size() - std::min<std::size_t>(head.size(), 3);
        return false;
    }
    return true;
}

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method,
                                    beast::string_view target, int httpVersion,
                                    beast::error_code& ec) {
    request.Method.assign(method.data(), method.size());
    request.Target.assign(target.data(), target.size());
    version = httpVersion;
    request.Proto = httpVersion == 10 ? "HTTP/1.0" : "HTTP/1.1";
    ec = {};
}

void RequestParser::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
    ec = {};
    if (!headerDone)
        request.Header.Add({name.data(), name.size()}, {value.data(), value.size()});
}

void RequestParser::on_header_impl(beast::error_code& ec) {
    headerDone = true;
    ec = {};
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      beast::error_code& ec) {
    // The parser has already held a declared length against the body limit;
    // chunks are held against it here.
    if (length)
        request.Body.reserve(static_cast<std::size_t>(*length));
    if (chunked())
        body_limit(boost::none);
    ec = {};
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, beast::string_view,
                                         beast::error_code& ec) {
    if (size > chunksLeft) {
        ec = bhttp::error::body_limit;
        return;
    }
    chunksLeft -= size;
    ec = {};
}

std::size_t RequestParser::on_body_impl(beast::string_view data, beast::error_code& ec) {
    request.Body.append(data.data(), data.size());
    ec = {};
    return data.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                              beast::error_code& ec) {
    request.Body.append(data.data(), data.size());
    ec = {};
    return data.size();
}

namespace {

// Whether the request line, still in the buffer, has the shape
// "METHOD target HTTP/d.d" with a version Beast merely does not speak
// ("HTTP/2.0"); Beast reports that like a garbled line.
bool wellFormedVersion(std::string_view pending) {
    const auto end = pending.find("\r\n");
    if (end == std::string_view::npos)
        return false;
    const std::string_view line = pending.substr(0, end);
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    // Exactly two spaces: a space inside the target makes the line malformed.
    if (first == std::string_view::npos || first == last ||
        line.substr(first + 1, last - first - 1).find(' ') != std::string_view::npos)
        return false;
    const std::string_view version = line.substr(last + 1);
    return version.size() == 8 && version.starts_with("HTTP/") && base::IsDigitASCII(version[5]) &&
           version[6] == '.' && base::IsDigitASCII(version[7]);
}

bool chunkedOrAbsent(const Header& header) {
    std::size_t codings = 0;
    bool chunked = false;
    for (const auto& [name, value] : header.Fields()) {
        if (!base::EqualFoldASCII(name, "Transfer-Encoding"))
            continue;
        ++codings;
        chunked = base::EqualFoldASCII(base::TrimBlanks(value), "chunked");
    }
    // Beast reads the body of "Transfer-Encoding: gzip" as empty, which would
    // let the body pass for a request of its own.
    return codings == 0 || (codings == 1 && chunked);
}

// Whether value is a host with an optional port: a name of unreserved,
// percent-encoded and sub-delimiter characters, an IPv4 address or an IP
// literal in brackets. Anything else (space, "/", quotes, "<", "\", control
// bytes, a user part) cannot name a host.
bool validHost(std::string_view value) {
    if (value.empty())
        return true;
    const auto authority = boost::urls::parse_authority(value);
    return authority && !authority->has_userinfo();
}

}  // namespace

bool ParseTarget(std::string_view method, std::string_view target, TargetParts& scratch,
                 Request& into) {
    into.Host.clear();
    if (target == "*") {
        into.Path.assign(1, '*');
        into.RawPath.assign(1, '*');
        into.RawQuery.clear();
        return true;
    }
    if (!target.starts_with('/') && method == "CONNECT") {
        if (!boost::urls::parse_authority(target))
            return false;
        into.Path.clear();
        into.RawPath.clear();
        into.RawQuery.clear();
        into.Host.assign(target);
        return true;
    }
    if (!SplitTarget(target, scratch))
        return false;
    // Assigning keeps the request's own buffers.
    into.Path = scratch.Path;
    into.RawPath = scratch.RawPath;
    into.RawQuery = scratch.RawQuery;
    into.Host = scratch.Host;
    return true;
}

std::optional<Refusal> CheckHeader(Request& request, int version, TargetParts& scratch) {
    std::size_t hosts = 0;
    std::string_view host;
    for (const auto& [name, value] : request.Header.Fields()) {
        if (base::EqualFoldASCII(name, "Host") && hosts++ == 0)
            host = value;
    }
    if (version >= 11 && hosts == 0)
        return Refusal{400, "400 Bad Request: missing required Host header"};
    if (hosts > 1)
        return Refusal{400, "400 Bad Request: too many Host headers"};
    if (!validHost(host))
        return Refusal{400, "400 Bad Request: malformed Host header"};
    if (!chunkedOrAbsent(request.Header))
        return Refusal{400, "400 Bad Request"};
    if (!ParseTarget(request.Method, request.Target, scratch, request))
        return Refusal{400, "400 Bad Request"};
    if (request.Host.empty())
        request.Host.assign(host);
    return std::nullopt;
}

std::optional<Refusal> RefusalFor(const beast::error_code& ec, std::string_view pending) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category())
        return std::nullopt;
    // A client that stops mid-request gets no answer.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
        return std::nullopt;
    if (ec == bhttp::error::header_limit)
        return Refusal{431, "431 Request Header Fields Too Large"};
    if (ec == bhttp::error::body_limit)
        return Refusal{413, "413 Request Entity Too Large"};
    if (ec == bhttp::error::bad_version && wellFormedVersion(pending))
        return Refusal{505, "505 HTTP Version Not Supported"};
    return Refusal{400, "400 Bad Request"};
}

bool ExpectsContinue(const Request& request, int version) {
    return version >= 11 &&
           base::EqualFoldASCII(base::TrimBlanks(request.Header.Get("Expect")), "100-continue");
}

}  // namespace quorvel::http::internal
