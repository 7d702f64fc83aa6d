// Fuzzes the datagram input path of a server endpoint: routing, version negotiation, stateless
// resets, attempts held for acceptance and the connections made from them.
#include <boost/asio.hpp>
#include <cstddef>
#include <cstdint>

#include "quic/endpoint.hpp"

namespace {

using namespace weftline_transport::quic;

struct Harness {
  boost::asio::io_context io;
  std::shared_ptr<detail::Endpoint> ep;
  SocketAddr from{boost::asio::ip::make_address("127.0.0.1"), 9};  // discard: answers go nowhere

  Harness() {
    auto identity = detail::make_server_identity().value();
    auto settings = std::make_shared<detail::ServerSettings>();
    settings->credentials = identity.credentials;
    settings->transport = transport_config();
    ep = detail::Endpoint::open(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, settings, false)
             .value();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  // Input: datagrams, each preceded by its length as two bytes.
  while (size >= 2) {
    std::size_t len = (std::size_t{data[0]} << 8 | data[1]);
    data += 2;
    size -= 2;
    len = std::min(len, size);
    h.ep->handle_datagram(data, len, h.from);
    data += len;
    size -= len;
  }
  while (auto next = h.ep->next_incoming()) {
    if (auto pending = h.ep->take_pending(next->first)) (void)h.ep->accept_pending(std::move(*pending));
  }
  h.ep->flush_dirty();
  h.io.poll();
  return 0;
}
