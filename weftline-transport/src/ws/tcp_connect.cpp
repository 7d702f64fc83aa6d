/*
 * Tries the resolved addresses one after another, in list order, until a TCP connection succeeds,
 * and otherwise reports the last failure.
 */
#include "weftline_transport/tcp_connect.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace weftline_transport::tcp {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<error_code> connect_any(asio::ip::tcp::socket& socket,
                                        const asio::ip::tcp::resolver::results_type& addresses) {
  // This is the result when the address list is empty.
  error_code last = asio::error::host_not_found;
  for (const auto& entry : addresses) {
    const auto endpoint = entry.endpoint();
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = error_code(errno, asio::error::get_system_category());
      continue;
    }
    error_code ec;
    socket.assign(endpoint.protocol(), fd, ec);
    // After a failed assign the socket does not own the descriptor, so it must be closed here.
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!cec) co_return error_code{};
    last = cec;
    error_code ignored;
    // assign() refuses a socket that is already open, so this one is closed before the next
    // address.
    socket.close(ignored);
  }
  co_return last;
}

}  // namespace weftline_transport::tcp
