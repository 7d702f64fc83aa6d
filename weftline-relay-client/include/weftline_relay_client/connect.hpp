// Connections to a relay: the TLS trust configuration (RelayClient), relay URLs, opening one
// WebSocket with a negotiated subprotocol and an optional bearer token, and the relay control
// messages exchanged on it until the relay joins two ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "weftline_async/clock.hpp"
#include "weftline_protocol/relay.hpp"
#include "weftline_protocol/secret.hpp"
#include "weftline_relay_client/error.hpp"
#include "weftline_transport/tls_client.hpp"
#include "weftline_transport/ws.hpp"

namespace weftline_relay_client::connect {

using error::RelayClientError;
using weftline_transport::ws::RelaySocket;

// The time limits of relay conversations.
struct Limits {
  static constexpr std::chrono::seconds kConnect{10};      // resolve, TCP, TLS and upgrade
  static constexpr std::chrono::seconds kSend{10};         // one control message
  static constexpr std::chrono::seconds kWaiting{15};      // WAITING after a request
};

inline constexpr std::string_view kControlProtocol = "weftline-relay-control.v1";
inline constexpr std::string_view kDefaultPath = "/relay/v1";

// The TLS configuration shared by every connection to relays, and the clock of their
// deadlines (the system clock unless a test gives a virtual one).
class RelayClient {
 public:
  // The built-in roots followed by `extra_roots` (DER); the first refused root ends
  // construction with Unreachable carrying the TLS library's text.
  static std::expected<RelayClient, RelayClientError> create(std::span<const std::vector<std::uint8_t>> extra_roots,
                                                             std::shared_ptr<weftline_async::Clock> clock = nullptr);

  const weftline_transport::tls::ClientTls& tls() const { return *tls_; }
  // The clock of every deadline; a system clock on `executor` when none was given.
  std::shared_ptr<weftline_async::Clock> clock_on(const boost::asio::any_io_executor& executor) const;

 private:
  RelayClient(std::shared_ptr<const weftline_transport::tls::ClientTls> t, std::shared_ptr<weftline_async::Clock> c)
      : tls_(std::move(t)), clock_(std::move(c)) {}
  std::shared_ptr<const weftline_transport::tls::ClientTls> tls_;
  std::shared_ptr<weftline_async::Clock> clock_;
};

// What a connection is opened to. The token is wiped when the target goes.
struct RelayTarget {
  std::string url;
  std::optional<weftline_protocol::secret::SecretBytes> token;

  RelayTarget clone() const {
    return RelayTarget{url, token ? std::optional(token->clone()) : std::nullopt};
  }
};

// A relay URL, checked and completed: "wss://" (or "ws://" to a loopback address literal), no
// query, an empty path or "/" replaced by "/relay/v1".
std::expected<std::string, RelayClientError> endpoint_url(std::string_view url);

struct OpenSocket {
  RelaySocket socket;
  std::string subprotocol;  // one of the offers, byte for byte
};

// Opens one WebSocket to the relay, offering `offers` (in order) and, when `use_token` is set
// and the target has one, the bearer token.
boost::asio::awaitable<std::expected<OpenSocket, RelayClientError>> open_socket(const RelayClient& client,
                                                                                const RelayTarget& target,
                                                                                std::vector<std::string> offers,
                                                                                bool use_token);

// A failure of the WebSocket client while connecting: TlsFailed or Unreachable.
RelayClientError classify_connect(const weftline_transport::ws::ConnectError& failure);

// ---- control messages ----------------------------------------------------------------------

// Sends one relay message within 10 s: TimedOut, or Closed for any failure of the socket.
boost::asio::awaitable<std::expected<void, RelayClientError>> send_message(
    RelaySocket& socket, const weftline_protocol::relay::RelayMessage& message);

// The next relay message within `limit` (pings and pongs neither end nor extend the wait).
boost::asio::awaitable<std::expected<weftline_protocol::relay::RelayMessage, RelayClientError>> recv_message(
    weftline_async::Clock::duration limit, RelaySocket& socket);

// The number WAITING carries, within 15 s.
boost::asio::awaitable<std::expected<std::uint64_t, RelayClientError>> expect_waiting(RelaySocket& socket);

// Waits (skipping WAITING) for kind 17 within `limit` overall.
boost::asio::awaitable<std::expected<void, RelayClientError>> expect_message(weftline_async::Clock::duration limit,
                                                                             RelaySocket& socket);

}  // namespace weftline_relay_client::connect
