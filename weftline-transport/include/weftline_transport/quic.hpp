// The direct transport between two devices: QUIC v1 with TLS 1.3, exactly one bidirectional
// stream per connection, presented as an asynchronous byte stream.
//
// The QUIC machinery itself stays in src/quic/; this header exposes only what other libraries
// call. Every operation of an endpoint runs on that endpoint's strand, so callers may use any
// executor of the same run time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "weftline_async/clock.hpp"
#include "weftline_transport/error.hpp"

namespace weftline_transport::quic {

using SocketAddr = boost::asio::ip::udp::endpoint;

namespace detail {
class Endpoint;
class EndpointOwner;
class Connection;
struct ClientSettings;
struct PendingIncoming;
}  // namespace detail

class ClientConfig;
namespace detail {
ClientConfig client_config_from(std::shared_ptr<const ClientSettings> settings);
}  // namespace detail

// The application protocol and the server name both sides use.
inline constexpr std::string_view kAlpn = "weftline/1";
inline constexpr std::string_view kServerName = "weftline";
// The receive window that an established session's connection gets through its window hook.
inline constexpr std::uint64_t kEstablishedReceiveWindow = 33'554'432;

// The transport parameters installed in both the server and the client configuration.
struct TransportConfig {
  std::uint64_t max_concurrent_bidi_streams = 1;
  std::uint64_t max_concurrent_uni_streams = 0;
  std::uint64_t stream_receive_window = 16'777'216;
  std::uint64_t receive_window = 262'144;
  std::uint64_t send_window = 33'554'432;
  std::uint64_t datagram_receive_buffer = 0;  // 0: the datagram extension is not offered
  std::chrono::milliseconds max_idle_timeout{30'000};
  // The longest this side holds back an acknowledgement, as it tells a peer on its own wired
  // Ethernet (elsewhere QUIC's 25 ms stands). The peer waits this much beyond a round trip and
  // 4 RTT variations before it probes for a lost packet, and a lost packet at the end of a flight
  // is found only by that probe: 25 ms stalled a lossy link of a 0.3-ms round trip for most of
  // its time (256 MiB through a veth at 5 % loss: 12.0 MB/s, 47.5 with 1 ms, 26.0 with 4 ms).
  // ngtcp2 delays an acknowledgement by at most an eighth of the round trip anyway, and answers
  // every second packet at once. Where round trips jitter (a tunnel through a user-space
  // forwarder, 256 MiB clean: 57.8 MB/s with 1 ms against 139.7 with 25 ms) the short probe
  // fires early and costs more than it finds.
  std::chrono::microseconds wired_max_ack_delay{1'000};
  // A connection that sent nothing for this long sends a PING. Through an outage it reaches the
  // peer soon after the path is back, and the peer, hearing it while its own loss probes are
  // backed off (QUIC doubles the wait after each unanswered probe), probes at once.
  std::optional<std::chrono::milliseconds> keep_alive_interval;
};
TransportConfig transport_config();

// The client's certificate verifier: TLS here only encrypts and negotiates the protocol;
// devices prove who they are in the Noise handshake on the stream.
namespace insecure {
struct AcceptAnyCertificate {
  std::string provider;  // the TLS provider whose algorithms it uses
  std::string debug_text() const { return "AcceptAnyCertificate(" + provider + ")"; }
};
}  // namespace insecure

// The client TLS and transport configuration (shared, immutable).
class ClientConfig {
 public:
  const insecure::AcceptAnyCertificate& verifier() const;

 private:
  friend std::expected<ClientConfig, TransportError> client_config();
  friend ClientConfig detail::client_config_from(std::shared_ptr<const detail::ClientSettings> settings);
  friend class ClientEndpoint;
  explicit ClientConfig(std::shared_ptr<const detail::ClientSettings> s) : settings_(std::move(s)) {}
  std::shared_ptr<const detail::ClientSettings> settings_;
};
std::expected<ClientConfig, TransportError> client_config();

// A one-time operation that raises its connection's receive window to 32 MiB. Dropping it
// without running it leaves the window as it is.
class WindowHook {
 public:
  WindowHook() = default;
  explicit WindowHook(std::weak_ptr<detail::Connection> c) : conn_(std::move(c)) {}
  WindowHook(WindowHook&&) noexcept = default;
  WindowHook& operator=(WindowHook&&) noexcept = default;
  void run() &&;
  explicit operator bool() const { return !conn_.expired(); }

 private:
  std::weak_ptr<detail::Connection> conn_;
};

// The byte stream over a connection's single bidirectional stream.
class QuicStream {
 public:
  QuicStream(QuicStream&& other) noexcept;
  QuicStream& operator=(QuicStream&& other) noexcept;
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;
  // Drop: a finished stream waits (in a task of its own, at most 2 s) for the peer to
  // acknowledge its data, then closes the connection with code 0; an unfinished one closes it
  // at once. A dialed stream also closes its own endpoint after at most 2 s more. Either way a
  // read or write still waiting on the stream ends at once ("stream closed").
  ~QuicStream();

  // Reads into `buffer`; 0 bytes is the end of the stream (or an empty buffer).
  boost::asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::byte> buffer);
  // Takes as many bytes as the send window has room for, waiting while it is full.
  boost::asio::awaitable<std::expected<std::size_t, IoError>> write_some(std::span<const std::byte> data);
  // Writes the first non-empty buffer only, as one write_some; no vectored writes.
  boost::asio::awaitable<std::expected<std::size_t, IoError>> write_vectored(
      std::span<const std::span<const std::byte>> buffers);
  static constexpr bool supports_vectored_writes() { return false; }
  // The transport sends on its own; nothing to do.
  boost::asio::awaitable<std::expected<void, IoError>> flush();
  // Finishes the sending half: the peer sees the end of the stream after the data written.
  boost::asio::awaitable<std::expected<void, IoError>> shutdown();

  // The connection's window hook (once; later calls give an empty hook).
  WindowHook take_window_hook();
  // Where the connection's own work runs (its endpoint's strand). A coroutine on it, or on a
  // strand over it, reads and writes without leaving its thread; every accepted connection of
  // one listener shares it.
  boost::asio::any_io_executor executor() const;
  bool finished() const { return finished_; }
  SocketAddr remote_addr() const;

  // For tests inside this library.
  const std::shared_ptr<detail::Connection>& connection_for_testing() const { return connection_; }

 private:
  friend class Incoming;
  friend boost::asio::awaitable<std::expected<QuicStream, TransportError>> accept_stream(
      class Incoming, std::shared_ptr<weftline_async::Clock>, weftline_async::Clock::time_point);
  friend class ClientEndpoint;
  QuicStream(std::shared_ptr<detail::Connection> c, std::shared_ptr<detail::EndpointOwner> owned_endpoint);
  void drop() noexcept;

  std::shared_ptr<detail::Connection> connection_;
  std::shared_ptr<detail::EndpointOwner> endpoint_;  // present for a dialed stream
  bool send_present_ = true;
  bool finished_ = false;
  bool hook_taken_ = false;
};

// One incoming connection attempt: refuse it, or hand it to accept_stream.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();
  SocketAddr remote_addr() const { return remote_; }
  // The peer receives a QUIC connection refusal; nothing else happens.
  void refuse() &&;

 private:
  friend class QuicListener;
  friend boost::asio::awaitable<std::expected<QuicStream, TransportError>> accept_stream(
      Incoming, std::shared_ptr<weftline_async::Clock>, weftline_async::Clock::time_point);
  Incoming(std::shared_ptr<detail::Endpoint> ep, std::uint64_t id, SocketAddr remote)
      : endpoint_(std::move(ep)), id_(id), remote_(remote) {}
  std::shared_ptr<detail::Endpoint> endpoint_;
  std::uint64_t id_ = 0;
  SocketAddr remote_;
};

// Completes the handshake of one incoming connection and takes its single stream; a further
// bidirectional stream from the peer later closes the connection with code 1.
boost::asio::awaitable<std::expected<QuicStream, TransportError>> accept_stream(Incoming incoming);
// The same until `deadline` of `clock`: a connection without its stream by then is closed with
// code 0 ("no stream before the deadline"), so a peer that handshakes and stays silent holds
// nothing past it.
boost::asio::awaitable<std::expected<QuicStream, TransportError>> accept_stream(
    Incoming incoming, std::shared_ptr<weftline_async::Clock> clock, weftline_async::Clock::time_point deadline);

// The engine's QUIC server endpoint: one UDP socket, a fresh self-signed certificate, and
// every connection accepted on it.
class QuicListener {
 public:
  // Fails with Io "no async runtime found" when `executor` is empty.
  static std::expected<QuicListener, TransportError> bind(const boost::asio::any_io_executor& executor,
                                                          const SocketAddr& listen);
  QuicListener(QuicListener&&) noexcept = default;
  QuicListener& operator=(QuicListener&&) noexcept = default;
  ~QuicListener();

  std::expected<SocketAddr, TransportError> local_addr() const;
  // The next connection attempt; none once the endpoint is closed.
  boost::asio::awaitable<std::optional<Incoming>> accept();
  // Closes every connection with code 0 and waits at most 2 s for the endpoint to go idle.
  boost::asio::awaitable<void> close();

  const std::shared_ptr<detail::Endpoint>& endpoint_for_testing() const { return endpoint_; }

 private:
  explicit QuicListener(std::shared_ptr<detail::Endpoint> ep) : endpoint_(std::move(ep)) {}
  std::shared_ptr<detail::Endpoint> endpoint_;
};

// A client-only endpoint on a new UDP socket.
class ClientEndpoint {
 public:
  std::expected<SocketAddr, IoError> local_addr() const;
  // Dials `peer` with server name "weftline", awaits the handshake and opens the stream.
  boost::asio::awaitable<std::expected<QuicStream, TransportError>> connect(const ClientConfig& config,
                                                                            const SocketAddr& peer);
  std::shared_ptr<detail::Endpoint> endpoint_for_testing() const;

 private:
  friend std::expected<ClientEndpoint, IoError> client_endpoint(const boost::asio::any_io_executor&, const SocketAddr&);
  explicit ClientEndpoint(std::shared_ptr<detail::EndpointOwner> owner) : owner_(std::move(owner)) {}
  // Shuts the endpoint down when the last owner (this, or the stream it dialed) goes.
  std::shared_ptr<detail::EndpointOwner> owner_;
};

std::expected<ClientEndpoint, IoError> client_endpoint(const boost::asio::any_io_executor& executor,
                                                       const SocketAddr& bind);

// Dials a peer from a new client endpoint on 0.0.0.0:0 or [::]:0.
boost::asio::awaitable<std::expected<QuicStream, TransportError>> connect(const SocketAddr& peer);
boost::asio::awaitable<std::expected<QuicStream, TransportError>> connect(const ClientConfig& config,
                                                                          const SocketAddr& peer);

// The socket buffers `raise_socket_buffers` asks for. The receive side holds what arrives while
// the network thread is busy elsewhere: a flood of junk shares it with the peers' own packets,
// so it holds about 30 ms of a 170,000-datagram-a-second flood beside a transfer (a buffer is
// charged as it fills, not when it is set).
inline constexpr int kReceiveBuffer = 16 * 1024 * 1024;
inline constexpr int kSendBuffer = 4 * 1024 * 1024;

// Raises a socket's receive and send buffers to those sizes where they are smaller; failures
// are ignored. The plain options stop at the kernel's maximum (net.core.rmem_max and wmem_max,
// about 208 KiB by default); a process with CAP_NET_ADMIN (root) passes it with the FORCE options.
void raise_socket_buffers(int fd);

// Runs every endpoint's closing waits (at most 2 s each) on `clock` while it lives, for tests
// that drive a whole engine on a virtual clock. Process-wide; the protocol's own timers keep
// running in real time.
class ClosingClockForTesting {
 public:
  explicit ClosingClockForTesting(std::shared_ptr<weftline_async::Clock> clock);
  ~ClosingClockForTesting();
  ClosingClockForTesting(const ClosingClockForTesting&) = delete;
  ClosingClockForTesting& operator=(const ClosingClockForTesting&) = delete;

 private:
  std::shared_ptr<weftline_async::Clock> saved_;
};

}  // namespace weftline_transport::quic
