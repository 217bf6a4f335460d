/*
 * Stateless helpers that put endpoints and error texts into log form, sort error codes into
 * classes, and query a socket's send queue.
 */
#include "http/internal/net.hpp"

#include "base/ascii.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace quorvel::http::internal {

namespace asio = boost::asio;

std::string LowerFirst(std::string text) {
    if (!text.empty())
        text[0] = base::LowerASCII(text[0]);
    return text;
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    // The mapped test must come first, because the v4_mapped conversion throws for any other IPv6
    // address.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const std::string ip = address.to_string();
    const std::string port = std::to_string(endpoint.port());
    // Brackets keep the port's colon apart from those inside an IPv6 address.
    return address.is_v6() ? "[" + ip + "]:" + port : ip + ":" + port;
}

bool IsRoutine(const boost::system::error_code& ec) {
    // operation_aborted and bad_descriptor can also come from this side closing the socket while
    // work is pending.
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
           ec == asio::error::bad_descriptor || ec == boost::beast::error::timeout ||
           ec == boost::beast::http::error::end_of_stream;
}

bool IsOutOfResources(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    // These are portable conditions, so system codes such as EMFILE and ENFILE match by meaning.
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

std::size_t UnacknowledgedBytes(int socket) {
    int queued = 0;
    // A negative count must not reach the cast, which would turn it into a huge size.
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return static_cast<std::size_t>(queued);
}

}  // namespace quorvel::http::internal
