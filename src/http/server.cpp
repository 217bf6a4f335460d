#include "http/server.hpp"

#include "base/log.hpp"
#include "base/timefmt.hpp"
#include "http/header.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// How long a closing connection keeps reading what the client still sends, so
// that unread bytes do not turn the close into a reset that discards the answer.
constexpr std::chrono::milliseconds lingerTime{500};

constexpr std::chrono::milliseconds firstBackoff{5};
constexpr std::chrono::milliseconds lastBackoff{1000};

constexpr std::size_t readSize = 8192;

constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}

// Our error messages are lower-case sentences; strerror's texts start with a capital.
std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Whether a comma-separated field value lists token, as "keep-alive, close" lists close.
bool hasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (EqualFoldASCII(trimSpace(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 7230 token characters, the only ones a field name may hold.
bool validFieldName(std::string_view name) {
    constexpr std::string_view punctuation = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               punctuation.find(c) != std::string_view::npos;
    });
}

// A handler's value with line breaks turned into spaces, so that no value can
// start a field or an answer of its own.
std::string cleanValue(std::string_view value) {
    std::string out(value);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return out;
}

// t as an RFC 7231 IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    constexpr std::array<const char*, 7> dayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    constexpr std::array<const char*, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto secs = floor<seconds>(t);
    const auto day = floor<days>(secs);
    const year_month_day date{day};
    const hh_mm_ss clock{secs - day};
    char out[40];
    std::snprintf(
        out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT", dayNames[weekday{day}.c_encoding()],
        static_cast<unsigned>(date.day()), monthNames[static_cast<unsigned>(date.month()) - 1],
        static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
        static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return out;
}

std::string reasonFor(int status) {
    const std::string_view text = StatusText(status);
    if (!text.empty())
        return std::string(text);
    return "status code " + std::to_string(status);
}

// "ip:port", with an IPv4 peer of a dual-stack socket shown as plain IPv4.
std::string endpointText(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const std::string ip = address.to_string();
    const std::string port = std::to_string(endpoint.port());
    return address.is_v6() ? "[" + ip + "]:" + port : ip + ":" + port;
}

// Errors a client causes by going away; not worth a log line.
bool isRoutine(const beast::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
           ec == asio::error::bad_descriptor || ec == beast::error::timeout ||
           ec == bhttp::error::end_of_stream;
}

// Accept failures that free descriptors or memory will cure.
bool isOutOfResources(const beast::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

// One request as Beast's parser reads it: fields in arrival order with values
// of any length the header limit allows, and the whole body as one string.
class requestParser : public bhttp::basic_parser<true> {
public:
    std::string method;
    std::string target;
    int version = 11;
    http::Header header;
    std::string body;

private:
    void on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText,
                         int httpVersion, beast::error_code& ec) override {
        method.assign(methodText.data(), methodText.size());
        target.assign(targetText.data(), targetText.size());
        version = httpVersion;
        ec = {};
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }

    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       beast::error_code& ec) override {
        ec = {};
        // Fields after the header are a chunked body's trailer, not request fields.
        if (!headerDone)
            header.Add(view(name), view(value));
    }

    void on_header_impl(beast::error_code& ec) override {
        headerDone = true;
        ec = {};
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           beast::error_code& ec) override {
        // The parser has already held a declared length against the body limit.
        if (length)
            body.reserve(static_cast<std::size_t>(*length));
        ec = {};
    }

    std::size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
        body.append(data.data(), data.size());
        ec = {};
        return data.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
        ec = {};
    }

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                   beast::error_code& ec) override {
        body.append(data.data(), data.size());
        ec = {};
        return data.size();
    }

    void on_finish_impl(beast::error_code& ec) override { ec = {}; }

    bool headerDone = false;
};

// The parts of a request target a handler sees.
struct targetParts {
    std::string path;
    std::string rawPath;
    std::string rawQuery;
    std::string host;  // the authority of an absolute-form target
};

template <class Url>
targetParts partsOf(const Url& url) {
    targetParts parts;
    parts.path = url.path();
    parts.rawPath = std::string(url.encoded_path());
    if (url.has_query())
        parts.rawQuery = std::string(url.encoded_query());
    return parts;
}

// The target's parts; nullopt when it does not parse (a bad percent escape, say).
std::optional<targetParts> parseTarget(std::string_view method, std::string_view target) {
    targetParts parts;
    if (target == "*") {
        parts.path = "*";
        parts.rawPath = "*";
        return parts;
    }
    if (target.starts_with('/')) {
        const auto url = boost::urls::parse_origin_form(target);
        if (!url)
            return std::nullopt;
        return partsOf(*url);
    }
    if (method == "CONNECT") {
        if (!boost::urls::parse_authority(target))
            return std::nullopt;
        parts.host = std::string(target);
        return parts;
    }
    const auto url = boost::urls::parse_uri(target);
    if (!url)
        return std::nullopt;
    parts = partsOf(*url);
    parts.host = std::string(url->encoded_host_and_port());
    return parts;
}

// Whether the request line, still in the buffer, names a version in proper
// form ("HTTP/2.0"), which Beast rejects in the same way as a garbled one.
bool wellFormedVersion(std::string_view pending) {
    const auto end = pending.find("\r\n");
    if (end == std::string_view::npos)
        return false;
    const std::string_view line = pending.substr(0, end);
    const auto space = line.rfind(' ');
    if (space == std::string_view::npos)
        return false;
    const std::string_view version = line.substr(space + 1);
    return version.size() == 8 && version.starts_with("HTTP/") && isDigits(version.substr(5, 1)) &&
           version[6] == '.' && isDigits(version.substr(7, 1));
}

bool chunkedOrAbsent(const http::Header& header) {
    const auto codings = header.Values("Transfer-Encoding");
    return codings.empty() ||
           (codings.size() == 1 && EqualFoldASCII(trimSpace(codings[0]), "chunked"));
}

// Collects a handler's answer; it is sent once the handler has returned.
class responseWriter : public ResponseWriter {
public:
    http::Header& Header() override { return header; }

    void WriteHeader(int code) override {
        if (wroteHeader)
            return;
        wroteHeader = true;
        status = code;
        sent = header;
    }

    void Write(std::string_view bytes) override {
        WriteHeader(200);
        body.append(bytes);
    }

    // Sends 200 if the handler wrote nothing at all.
    void finish() { WriteHeader(200); }

    int status = 200;
    http::Header sent;  // the fields as they stood when the status went out
    std::string body;

private:
    http::Header header;
    bool wroteHeader = false;
};

// An answer on its way out. Beast's field container keeps repeated names
// together, which would reorder what a handler set, so the fields are kept,
// and written, in the order they were added.
struct outgoing {
    int status = 200;
    http::Header fields;
    std::string body;
};

// The status line and fields of answer, ending with the empty line.
std::string headOf(const outgoing& answer) {
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonFor(answer.status);
    head += "\r\n";
    for (const auto& [name, value] : answer.fields.Fields()) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

// One connection: reads requests one after another, answers each in order,
// and owns nothing but its stream, buffer, request and answer.
class session : public std::enable_shared_from_this<session> {
public:
    session(tcp::socket&& socket, std::shared_ptr<const ServerConfig> settings)
        : stream(std::move(socket))
        , config(std::move(settings)) {
        beast::error_code ec;
        const auto peer = stream.socket().remote_endpoint(ec);
        if (!ec)
            remoteAddr = endpointText(peer);
    }

    void run() {
        // Start on the connection's strand, where all its handlers run.
        asio::dispatch(stream.get_executor(),
                       beast::bind_front_handler(&session::readRequest, shared_from_this()));
    }

private:
    void readRequest() {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
            config->MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
        parser->body_limit(static_cast<std::uint64_t>(config->MaxBodyBytes));
        // Pipelined bytes mean the next request's first byte is already here.
        if (buffer.size() > 0)
            return readHeader();
        // An idle connection may wait without limit for a request to begin.
        stream.expires_never();
        stream.async_read_some(
            buffer.prepare(readSize),
            beast::bind_front_handler(&session::onFirstBytes, shared_from_this()));
    }

    void onFirstBytes(beast::error_code ec, std::size_t n) {
        if (ec)
            return fail(ec, "read");
        buffer.commit(n);
        readHeader();
    }

    void readHeader() {
        if (config->ReadHeaderTimeout > std::chrono::nanoseconds::zero())
            stream.expires_after(config->ReadHeaderTimeout);
        else
            stream.expires_never();
        bhttp::async_read_header(stream, buffer, *parser,
                                 beast::bind_front_handler(&session::onHeader, shared_from_this()));
    }

    void onHeader(beast::error_code ec, std::size_t) {
        if (ec)
            return onReadError(ec);
        stream.expires_never();
        const requestParser& p = *parser;
        if (p.version >= 11 && !p.header.Has("Host"))
            return replyError(400, "400 Bad Request: missing required Host header");
        // Beast reads the body of "Transfer-Encoding: gzip" as empty, which would
        // let the body pass for a request of its own.
        if (!chunkedOrAbsent(p.header))
            return replyError(400, "400 Bad Request");
        target = parseTarget(p.method, p.target);
        if (!target)
            return replyError(400, "400 Bad Request");
        if (p.is_done())
            return dispatch();
        if (p.version >= 11 && EqualFoldASCII(trimSpace(p.header.Get("Expect")), "100-continue"))
            return asio::async_write(
                stream, asio::buffer(continueLine.data(), continueLine.size()),
                beast::bind_front_handler(&session::onContinue, shared_from_this()));
        readBody();
    }

    void onContinue(beast::error_code ec, std::size_t) {
        if (ec)
            return fail(ec, "write");
        readBody();
    }

    void readBody() {
        // The body has no deadline.
        stream.expires_never();
        bhttp::async_read(stream, buffer, *parser,
                          beast::bind_front_handler(&session::onBody, shared_from_this()));
    }

    void onBody(beast::error_code ec, std::size_t) {
        if (ec)
            return onReadError(ec);
        dispatch();
    }

    // Turns a failed read into the answer the client gets, if any.
    void onReadError(const beast::error_code& ec) {
        // A client that stops mid-request, or is too slow with its header,
        // gets no answer; the stream has already closed on a time-out.
        if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
            ec == bhttp::error::partial_message)
            return fail(ec, "read");
        if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category())
            return fail(ec, "read");
        if (ec == bhttp::error::header_limit)
            return replyError(431, "431 Request Header Fields Too Large");
        if (ec == bhttp::error::body_limit)
            return replyError(413, "413 Request Entity Too Large");
        const std::string_view pending(static_cast<const char*>(buffer.data().data()),
                                       buffer.size());
        if (ec == bhttp::error::bad_version && wellFormedVersion(pending))
            return replyError(505, "505 HTTP Version Not Supported");
        replyError(400, "400 Bad Request");
    }

    void dispatch() {
        requestParser& p = *parser;
        bool close = !p.keep_alive();
        const bool head = p.method == "HEAD";
        if (p.method == "OPTIONS" && p.target == "*") {
            answer = {};
            answer.fields.Add("Date", httpDate(std::chrono::system_clock::now()));
            answer.fields.Add("Content-Length", "0");
            return send(close, p.version);
        }

        Request request;
        request.Method = std::move(p.method);
        request.Target = std::move(p.target);
        request.Path = std::move(target->path);
        request.RawPath = std::move(target->rawPath);
        request.RawQuery = std::move(target->rawQuery);
        request.Host = target->host.empty() ? std::string(p.header.Get("Host")) : target->host;
        request.Header = std::move(p.header);
        request.Body = std::move(p.body);
        request.RemoteAddr = remoteAddr;

        responseWriter w;
        try {
            config->Handler(w, request);
        } catch (const std::exception& e) {
            base::Printf("http: panic serving %s: %s", remoteAddr, e.what());
            return closeNow();
        } catch (...) {
            base::Printf("http: panic serving %s: %s", remoteAddr, "unknown exception");
            return closeNow();
        }
        w.finish();
        if (w.status < 100 || w.status > 999) {
            base::Printf("http: panic serving %s: invalid WriteHeader code %d", remoteAddr,
                         w.status);
            return closeNow();
        }
        buildAnswer(w, head, close);
        send(close, p.version);
    }

    // Turns what the handler wrote into the answer: its fields in its order,
    // plus Date and Content-Length, which the server owns.
    void buildAnswer(responseWriter& w, bool head, bool& close) {
        answer = {};
        answer.status = w.status;
        const bool bodyAllowed = w.status / 100 != 1 && w.status != 204 && w.status != 304;
        bool hasDate = false;
        std::string_view declaredLength;
        for (const auto& [name, value] : w.sent.Fields()) {
            if (!validFieldName(name))
                continue;
            if (EqualFoldASCII(name, "Content-Length")) {
                if (declaredLength.empty())
                    declaredLength = trimSpace(value);
                continue;
            }
            // Every answer is framed by its length; a handler's framing would lie.
            if (EqualFoldASCII(name, "Transfer-Encoding"))
                continue;
            if (EqualFoldASCII(name, "Date"))
                hasDate = true;
            if (EqualFoldASCII(name, "Connection") && hasToken(value, "close"))
                close = true;
            answer.fields.Add(name, cleanValue(value));
        }
        if (!hasDate)
            answer.fields.Add("Date", httpDate(std::chrono::system_clock::now()));
        if (bodyAllowed) {
            std::string length = std::to_string(w.body.size());
            // A handler answering HEAD may state the length of the body it skips.
            if (head && w.body.empty() && isDigits(declaredLength))
                length = std::string(declaredLength);
            answer.fields.Add("Content-Length", length);
            if (!head)
                answer.body = std::move(w.body);
        }
    }

    // Writes the answer, then reads the next request or closes.
    void send(bool close, int requestVersion) {
        const auto connection = answer.fields.Values("Connection");
        const bool saysClose = std::any_of(connection.begin(), connection.end(),
                                           [](std::string_view v) { return hasToken(v, "close"); });
        if (close && !saysClose)
            answer.fields.Add("Connection", "close");
        else if (!close && requestVersion == 10 && connection.empty())
            answer.fields.Add("Connection", "keep-alive");
        answerHead = headOf(answer);
        const std::array<asio::const_buffer, 2> bytes{asio::buffer(answerHead),
                                                      asio::buffer(answer.body)};
        stream.expires_never();
        asio::async_write(stream, bytes,
                          beast::bind_front_handler(&session::onWrite, shared_from_this(), close));
    }

    void onWrite(bool close, beast::error_code ec, std::size_t) {
        if (ec)
            return fail(ec, "write");
        answer = {};
        answerHead.clear();
        if (close)
            return lingerClose();
        readRequest();
    }

    // The server's own error answer; the connection closes after it.
    void replyError(int status, std::string_view message) {
        std::string body(message);
        body += '\n';
        answer = {};
        answer.status = status;
        answer.fields.Add("Content-Type", "text/plain; charset=utf-8");
        answer.fields.Add("X-Content-Type-Options", "nosniff");
        answer.fields.Add("Connection", "close");
        answer.fields.Add("Content-Length", std::to_string(body.size()));
        answer.body = std::move(body);
        send(true, 11);
    }

    // Ends the sending side, then reads and drops what the client still sends
    // for a short while before closing.
    void lingerClose() {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec)
            return fail(ec, "shutdown");
        stream.expires_after(lingerTime);
        drain();
    }

    void drain() {
        buffer.consume(buffer.size());
        stream.async_read_some(buffer.prepare(readSize),
                               beast::bind_front_handler(&session::onDrain, shared_from_this()));
    }

    void onDrain(beast::error_code ec, std::size_t) {
        if (ec)
            return fail(ec, "read");
        drain();
    }

    // A connection whose handler failed ends without an answer.
    void closeNow() {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
    }

    // Ends the connection after a failed I/O call, logging the unexpected ones.
    void fail(const beast::error_code& ec, std::string_view what) {
        if (!isRoutine(ec))
            base::Printf("http: %s %s: %s", what, remoteAddr, ec.message());
        beast::error_code ignored;
        stream.socket().close(ignored);
    }

    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<requestParser> parser;
    std::optional<targetParts> target;
    outgoing answer;
    std::string answerHead;
    std::shared_ptr<const ServerConfig> config;
    std::string remoteAddr;
};

// Accepts connections and starts a session on its own strand for each.
class listener : public std::enable_shared_from_this<listener> {
public:
    listener(asio::io_context& context, tcp::acceptor socket,
             std::shared_ptr<const ServerConfig> settings, std::string address)
        : ioc(context)
        , acceptor(std::move(socket))
        , backoff(context)
        , config(std::move(settings))
        , addressText(std::move(address)) {}

    void run() { accept(); }

private:
    void accept() {
        acceptor.async_accept(asio::make_strand(ioc),
                              beast::bind_front_handler(&listener::onAccept, shared_from_this()));
    }

    void onAccept(beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (ec && isOutOfResources(ec)) {
            // Out of descriptors the listening socket stays readable, so an
            // immediate retry would spin; wait for connections to end.
            delay = delay == std::chrono::milliseconds::zero() ? firstBackoff
                                                               : std::min(delay * 2, lastBackoff);
            base::Printf("http: Accept error: accept tcp %s: %s; retrying in %s", addressText,
                         lowerFirst(ec.message()), base::FormatDuration(delay));
            backoff.expires_after(delay);
            return backoff.async_wait(
                beast::bind_front_handler(&listener::onBackoff, shared_from_this()));
        }
        if (ec) {
            base::Printf("http: Accept error: accept tcp %s: %s", addressText,
                         lowerFirst(ec.message()));
            return accept();
        }
        delay = std::chrono::milliseconds::zero();
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<session>(std::move(socket), config)->run();
        accept();
    }

    void onBackoff(beast::error_code ec) {
        if (ec)
            return;
        accept();
    }

    asio::io_context& ioc;
    tcp::acceptor acceptor;
    asio::steady_timer backoff;
    std::chrono::milliseconds delay{0};
    std::shared_ptr<const ServerConfig> config;
    std::string addressText;
};

struct hostPort {
    std::string host;
    std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" at the last colon. The host may be empty and loses
// the brackets of an IPv6 address; a missing port or a stray colon or bracket is an error.
base::Result<hostPort> splitHostPort(std::string_view address) {
    const auto invalid = [&](std::string_view why) {
        return base::NewError("listen tcp: address " + std::string(address) + ": " +
                              std::string(why));
    };
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return invalid("missing port in address");
    std::string_view host;
    std::size_t afterHost = 0;
    if (address.front() == '[') {
        const auto close = address.find(']');
        if (close == std::string_view::npos)
            return invalid("missing ']' in address");
        if (close + 1 == address.size())
            return invalid("missing port in address");
        if (close + 1 != colon)
            return invalid(address[close + 1] == ':' ? "too many colons in address"
                                                     : "missing port in address");
        host = address.substr(1, close - 1);
        afterHost = close + 1;
    } else {
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos)
            return invalid("too many colons in address");
    }
    if (address.find('[', 1) != std::string_view::npos)
        return invalid("unexpected '[' in address");
    if (address.find(']', afterHost) != std::string_view::npos)
        return invalid("unexpected ']' in address");
    return hostPort{std::string(host), std::string(address.substr(colon + 1))};
}

base::Result<std::uint16_t> parsePort(std::string_view address, const std::string& port) {
    if (port.empty())
        return std::uint16_t{0};
    if (isDigits(port)) {
        unsigned long value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || value > 65535)
            return base::NewError("listen tcp: address " + std::string(address) + ": invalid port");
        return static_cast<std::uint16_t>(value);
    }
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> scratch{};
    if (getservbyname_r(port.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr)
        return base::NewError("listen tcp: lookup tcp/" + port + ": unknown port");
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

// The address to bind: a literal, the first IPv4 address of a name (else its
// first address), or nullopt for all interfaces.
base::Result<std::optional<asio::ip::address>> resolveHost(asio::io_context& ioc,
                                                           const std::string& host) {
    if (host.empty())
        return std::optional<asio::ip::address>();
    beast::error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec)
        return std::optional<asio::ip::address>(literal);
    tcp::resolver resolver(ioc);
    const auto results = resolver.resolve(host, "0", tcp::resolver::numeric_service, ec);
    if (ec == asio::error::host_not_found || (!ec && results.empty()))
        return base::NewError("listen tcp: lookup " + host + ": no such host");
    if (ec)
        return base::NewError("listen tcp: lookup " + host + ": " + lowerFirst(ec.message()));
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4())
            return std::optional<asio::ip::address>(entry.endpoint().address());
    }
    return std::optional<asio::ip::address>(results.begin()->endpoint().address());
}

// A listening socket on endpoint; errors name the step that failed.
base::Result<void> openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                bool allInterfaces, const std::string& where) {
    const auto failed = [&](std::string_view step, const beast::error_code& ec) {
        return base::NewError("listen tcp " + where + ": " + std::string(step) + ": " +
                              lowerFirst(ec.message()));
    };
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec)
        return failed("socket", ec);
    if (allInterfaces && endpoint.protocol() == tcp::v6())
        acceptor.set_option(asio::ip::v6_only(false), ec);  // one socket for IPv4 too
    // A restart may bind while old connections sit in TIME_WAIT; on Linux a
    // second listener on the port still fails.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec)
        return failed("setsockopt", ec);
    acceptor.bind(endpoint, ec);
    if (ec)
        return failed("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return failed("listen", ec);
    return {};
}

// Each idle connection holds a descriptor, so allow as many as the system lets us.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

unsigned threadCount(unsigned configured) {
    if (configured > 0)
        return configured;
    return std::max(2u, std::thread::hardware_concurrency());
}

// Runs handlers until the context stops; what a handler throws is logged and
// the loop goes on.
void runLoop(asio::io_context& ioc) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            base::Printf("http: serve loop: %s", e.what());
        } catch (...) {
            base::Printf("http: serve loop: %s", "unknown exception");
        }
    }
}

}  // namespace

struct Server::impl {
    explicit impl(ServerConfig settings)
        : config(std::make_shared<const ServerConfig>(std::move(settings)))
        , ioc(static_cast<int>(threadCount(config->Threads))) {}

    std::shared_ptr<const ServerConfig> config;
    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
    std::atomic<std::uint16_t> port{0};
    std::string addressText;  // the bound address as errors and logs name it

    std::mutex mu;
    std::condition_variable idle;
    bool stopped = false;
    bool serving = false;
};

Server::Server(ServerConfig config)
    : self(std::make_unique<impl>(std::move(config))) {}

Server::~Server() {
    Stop();
    std::unique_lock lock(self->mu);
    self->idle.wait(lock, [&] { return !self->serving; });
}

base::Result<void> Server::Listen() {
    if (self->acceptor)
        return base::NewError("listen tcp " + self->addressText + ": already listening");
    raiseOpenFileLimit();
    const std::string& address = self->config->Address;
    auto parts = splitHostPort(address);
    if (!parts)
        return parts.error();
    const auto port = parsePort(address, parts->port);
    if (!port)
        return port.error();
    const auto host = resolveHost(self->ioc, parts->host);
    if (!host)
        return host.error();

    tcp::acceptor acceptor(self->ioc);
    std::string where;
    base::Result<void> opened;
    if (*host) {
        const tcp::endpoint endpoint(**host, *port);
        where = endpointText(endpoint);
        opened = openAcceptor(acceptor, endpoint, false, where);
    } else {
        where = ":" + std::to_string(*port);
        opened = openAcceptor(acceptor, tcp::endpoint(tcp::v6(), *port), true, where);
        if (!opened && !acceptor.is_open()) {
            // No IPv6 on this host: all IPv4 interfaces will do.
            opened = openAcceptor(acceptor, tcp::endpoint(tcp::v4(), *port), true, where);
        }
    }
    if (!opened)
        return opened.error();

    beast::error_code ec;
    const auto bound = acceptor.local_endpoint(ec);
    if (ec)
        return base::NewError("listen tcp " + where + ": getsockname: " + lowerFirst(ec.message()));
    self->port = bound.port();
    self->addressText = *host ? endpointText(bound) : "[::]:" + std::to_string(bound.port());
    self->acceptor.emplace(std::move(acceptor));
    return {};
}

std::uint16_t Server::Port() const {
    return self->port;
}

base::Result<void> Server::Serve() {
    {
        std::lock_guard lock(self->mu);
        if (self->stopped)
            return {};
        if (!self->acceptor || self->serving)
            return base::NewError("http: server is not listening");
        self->serving = true;
    }
    // Keeps run() going even while no connection has work.
    auto work = asio::make_work_guard(self->ioc);
    std::make_shared<listener>(self->ioc, std::move(*self->acceptor), self->config,
                               self->addressText)
        ->run();
    self->acceptor.reset();

    const unsigned count = threadCount(self->config->Threads);
    std::vector<std::thread> pool;
    pool.reserve(count - 1);
    for (unsigned i = 1; i < count; ++i)
        pool.emplace_back([this] { runLoop(self->ioc); });
    runLoop(self->ioc);
    for (auto& thread : pool)
        thread.join();

    {
        std::lock_guard lock(self->mu);
        self->serving = false;
    }
    self->idle.notify_all();
    return {};
}

void Server::Stop() {
    {
        std::lock_guard lock(self->mu);
        self->stopped = true;
    }
    self->ioc.stop();
}

base::Result<void> ListenAndServe(ServerConfig config) {
    Server server(std::move(config));
    if (auto listened = server.Listen(); !listened)
        return listened.error();
    return server.Serve();
}

}  // namespace quorvel::http
