// The relay socket (a WebSocket over TLS, or over plain TCP to a loopback relay) and the byte
// stream it becomes once a relay has joined two devices.
//
// The WebSocket machinery (Boost.Beast) stays in src/ws/. Every operation of a socket runs on
// the socket's own strand, so callers may use any executor of the same run time; one read and
// one write-side operation may be in flight at once. Deadlines run on the injectable clock
// given at connection; an expired deadline closes the socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "weftline_async/clock.hpp"
#include "weftline_protocol/secret.hpp"
#include "weftline_transport/byte_stream.hpp"
#include "weftline_transport/error.hpp"

namespace weftline_transport::tls {
class ClientTls;
}

namespace weftline_transport::ws {

namespace detail {
class SocketCore;
}

// The settings of every relay socket.
struct Limits {
  static constexpr std::size_t kMaxMessage = 65'536;  // messages and frames
  static constexpr std::size_t kReadBuffer = 16'384;
};

// A failure of the socket.
struct WsError {
  enum class Kind : std::uint8_t {
    closed,     // closed by the peer or here, the stream ended, or a send after the close
    timed_out,  // the deadline passed (the socket is closed)
    io,         // an I/O failure of the connection under the WebSocket
    websocket,  // any other WebSocket failure (a protocol fault, an oversized message ...)
  };
  Kind kind = Kind::closed;
  std::string text;
  IoErrorKind io_kind = IoErrorKind::other;  // for `io`

  // `io` as its I/O error; anything else as an I/O error of kind other carrying the text.
  IoError to_io_error() const;
};

// What a read delivered.
struct Received {
  enum class Type : std::uint8_t { binary, text, close };
  Type type = Type::binary;
  std::optional<std::uint16_t> close_code;  // for `close`, when the relay gave one
};

using Deadline = std::optional<weftline_async::Clock::time_point>;

class RelaySocket {
 public:
  RelaySocket(RelaySocket&&) noexcept;
  RelaySocket& operator=(RelaySocket&&) noexcept;
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;
  // Dropping the socket closes its connection at once; operations still running end.
  ~RelaySocket();

  // Reads the next message into `into` behind `headroom` untouched bytes (pings and pongs are
  // answered or taken by the socket and only move `last_heard`).
  boost::asio::awaitable<std::expected<Received, WsError>> read(std::vector<std::uint8_t>& into,
                                                                std::size_t headroom = 0, Deadline deadline = {});
  // Sends one binary message, written out at once.
  boost::asio::awaitable<std::expected<void, WsError>> write(std::span<const std::uint8_t> message,
                                                             Deadline deadline = {});
  // Sends a ping with an empty payload.
  boost::asio::awaitable<std::expected<void, WsError>> ping(Deadline deadline = {});
  // Sends a close message without a status code and waits for the peer's close.
  boost::asio::awaitable<std::expected<void, WsError>> close(Deadline deadline = {});

  // The moment the last frame of any type arrived (at first: when the socket opened).
  weftline_async::Clock::time_point last_heard() const;
  weftline_async::Clock& clock() const;
  bool closed() const;
  // Closes the connection at once; operations running on it end.
  void close_now();

 private:
  friend class Connector;
  explicit RelaySocket(std::shared_ptr<detail::SocketCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SocketCore> core_;
};

// What to open.
struct ConnectRequest {
  std::string host;         // resolved, and the TLS name; an IPv6 address without brackets
  std::uint16_t port = 443;
  bool tls = true;
  std::string host_header;  // the Host header's value
  std::string target;       // the request path
  std::string protocols;    // the Sec-WebSocket-Protocol value (checked by the caller)
  // The Authorization header's whole value, or none.
  const weftline_protocol::secret::SecretString* authorization = nullptr;
};

struct ConnectError {
  enum class Kind : std::uint8_t {
    timed_out,    // no complete upgrade before the deadline
    http_status,  // the relay answered the upgrade with another status than 101
    tls,          // the TLS library failed the handshake or the certificate
    other,        // name resolution, TCP, a malformed answer ...
  };
  Kind kind = Kind::other;
  std::uint16_t status = 0;
  std::string text;
};

struct Connected {
  RelaySocket socket;
  std::optional<std::string> subprotocol;  // the answer's Sec-WebSocket-Protocol, as sent
};

class Connector {
 public:
  // Resolves, connects TCP (TCP_NODELAY), runs the TLS handshake when asked and the upgrade,
  // all before `deadline` on `clock`. `tls` may be null for a plain connection.
  static boost::asio::awaitable<std::expected<Connected, ConnectError>> connect(
      const tls::ClientTls* tls, const ConnectRequest& request, std::shared_ptr<weftline_async::Clock> clock,
      weftline_async::Clock::time_point deadline);
};

// The byte stream over a joined relay socket: the dialing side's first written byte travels
// as a one-byte message (the selector), every record (2-byte big-endian length, then the
// record) as one binary message without its length; the accepting side reads the selector
// as the first byte, each later message with its length put back in front.
class WsStream {
 public:
  static WsStream dialing(RelaySocket socket);
  static WsStream accepting(RelaySocket socket);

  WsStream(WsStream&&) noexcept;
  WsStream& operator=(WsStream&&) noexcept;
  ~WsStream();

  boost::asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::byte> buffer);
  // Takes at most up to the end of the current record; a completed record is sent at once.
  boost::asio::awaitable<std::expected<std::size_t, IoError>> write_some(std::span<const std::byte> data);
  boost::asio::awaitable<std::expected<std::size_t, IoError>> write_vectored(
      std::span<const std::span<const std::byte>> buffers);
  static constexpr bool supports_vectored_writes() { return false; }
  boost::asio::awaitable<std::expected<void, IoError>> flush();
  // Closes the WebSocket (a close message without a status code).
  boost::asio::awaitable<std::expected<void, IoError>> shutdown();
  // Closes the connection at once; a read still running on the stream ends. The stream must
  // outlive that read: dropping it instead would leave the read writing into freed memory.
  void close_now();

 private:
  struct State;
  explicit WsStream(std::unique_ptr<State> s);
  // Shared with the operations in flight: dropping the stream closes the socket, and an
  // operation still running ends on its own copy.
  std::shared_ptr<State> state_;
};

}  // namespace weftline_transport::ws
