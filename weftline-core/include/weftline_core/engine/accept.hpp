// The engine's front door for direct connections: every incoming QUIC attempt is admitted or
// refused before any cryptography (a per-address rate limit, then one of the shared acceptance
// permits), brought up to its single stream within one deadline, and handed by its first byte
// to the pairing server (1) or the session hub's responder (2). Nothing is answered or logged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "weftline_async/clock.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/engine/net.hpp"
#include "weftline_transport/byte_stream.hpp"
#include "weftline_transport/quic.hpp"

namespace weftline_core::engine {
struct Inner;
}

namespace weftline_core::engine::accept {

inline constexpr std::uint8_t kPairingKind = 1;
inline constexpr std::uint8_t kSessionKind = 2;

struct AcceptLimits {
  // From the connection task's start: QUIC handshake, the stream and its first byte.
  std::chrono::nanoseconds deadline = std::chrono::seconds(15);
  net::RateLimits rate;
};

// Where admitted streams go; the stream still gives its kind byte first. Each handler owns the
// permit until its work ends.
struct Handlers {
  std::function<void(weftline_transport::ByteStream, net::Instant, weftline_async::SemaphorePermit,
                     weftline_transport::quic::WindowHook)>
      session;
  std::function<void(weftline_transport::ByteStream, net::Instant, weftline_async::SemaphorePermit, net::IpAddr)>
      pairing;
};

// What the accept loop works with: the engine's, or a test's.
struct Acceptor {
  boost::asio::any_io_executor executor;
  std::shared_ptr<weftline_async::Clock> clock;  // the limiter's clock and the deadline's
  std::shared_ptr<weftline_transport::quic::QuicListener> listener;
  std::shared_ptr<weftline_async::Semaphore> permits;
  std::optional<weftline_async::WatchReceiver<bool>> shutdown;  // a change stops the loop
  Handlers handlers;
  AcceptLimits limits;
};

// The loop: until the shutdown signal changes (or goes) or the endpoint closes. Admitted
// connections run on as tasks of their own.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<const Acceptor> acceptor);

// One admitted attempt, from its acceptance to the hand-over; the permit goes back at once on
// every failure.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<const Acceptor> acceptor,
                                              weftline_transport::quic::Incoming incoming,
                                              weftline_async::SemaphorePermit permit);

// The engine's acceptor: its listener, permits, shutdown signal, hub and pairing manager.
std::shared_ptr<const Acceptor> engine_acceptor(const std::shared_ptr<Inner>& inner, AcceptLimits limits = {});

// An IPv4 address mapped into IPv6 as the IPv4 address; any other as it is.
net::IpAddr unmapped(const net::IpAddr& address);

}  // namespace weftline_core::engine::accept
