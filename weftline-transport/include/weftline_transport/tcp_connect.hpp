// TCP connections whose descriptors are opened close-on-exec (Asio's own connect opens them
// without it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace weftline_transport::tcp {

// Tries the resolved addresses in their order until one accepts; gives the last failure when
// none does. `socket` must be closed on entry.
boost::asio::awaitable<boost::system::error_code> connect_any(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::resolver::results_type& addresses);

}  // namespace weftline_transport::tcp
