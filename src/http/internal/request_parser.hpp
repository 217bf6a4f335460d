#pragma once

// Reading one request with Beast's parser straight into a reused Request, and
// the checks the server makes on a request line and header before a handler
// may see it.

#include "http/query.hpp"
#include "http/request.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvel::http::internal {

// Fills Method, Target, Header and Body of a Request that the connection
// keeps across requests, so their buffers are reused. Fields after the
// header (a chunked body's trailer) are not request fields.
class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    // headerLimit caps the whole header section: request line, field names,
    // separators and line ends; bodyLimit the body, declared or chunked.
    RequestParser(Request& into, std::size_t headerLimit, std::size_t bodyLimit);

    int Version() const { return version; }

    // put, with the header section handed to Beast whole, so that its
    // verdict is the same however the bytes arrived. Given part of a header,
    // Beast parses what it can and waits for the header's end before it
    // looks again, and it measures its limit against the bytes of one call:
    // the answer to a header that never ends, or that ends in many short
    // fields, would depend on where the reads fell. So until the header has
    // ended (or reached the limit) Beast sees only its first two bytes,
    // enough to refuse at once what cannot begin a request (a TLS hello).
    // Past the limit: error::header_limit.
    //
    // Of a chunked body Beast sees no more than the header limit at a time:
    // it would keep waiting for a chunk's line or the trailer however long
    // they grew, and it reads a quoted chunk extension on past its line's
    // end. A chunk line or trailer it cannot finish within that many bytes:
    // error::bad_chunk.
    std::size_t Put(boost::asio::const_buffer bytes, boost::beast::error_code& ec);

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int httpVersion,
                         boost::beast::error_code& ec) override;

    void on_response_impl(int, boost::beast::string_view, int,
                          boost::beast::error_code& ec) override {
        ec = {};
    }

    void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           boost::beast::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code& ec) override;

    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                              boost::beast::error_code& ec) override;

    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                   boost::beast::error_code& ec) override;

    void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

    // Whether pending holds the header's end within the limit, searching on
    // from where the last call stopped.
    bool headerEnds(std::string_view pending);

    std::size_t putChunked(std::string_view pending, boost::beast::error_code& ec);

    Request& request;
    std::size_t headerLimit;
    // What chunks may still bring. Beast charges its own limit before it has
    // read a chunk's extensions, and again each time they are not yet whole.
    std::uint64_t chunksLeft;
    std::size_t searched = 0;  // pending bytes that start no header end
    int version = 11;
    bool headerDone = false;
};

// The server's own answer to a request it refuses; the connection closes after it.
struct Refusal {
    int Status = 400;
    std::string_view Message;  // the body without its final line feed
};

// Checks a whole header and fills the request's Path, RawPath, RawQuery and
// Host from target and fields. nullopt: the request may be served.
std::optional<Refusal> CheckHeader(Request& request, int version, TargetParts& scratch);

// The answer to a parse error, given the bytes not yet consumed up to the
// header's limit (the request line is among them). nullopt: end the
// connection without one.
std::optional<Refusal> RefusalFor(const boost::beast::error_code& ec, std::string_view pending);

// Whether the request asks for "100 Continue" before it sends its body.
bool ExpectsContinue(const Request& request, int version);

// Splits target into the request's Path (decoded), RawPath, RawQuery and, for
// an absolute or CONNECT target, Host. The query is kept as sent: only the
// path decides whether a target is malformed. scratch holds the parts between
// requests so that their buffers are reused.
bool ParseTarget(std::string_view method, std::string_view target, TargetParts& scratch,
                 Request& into);

}  // namespace quorvel::http::internal
