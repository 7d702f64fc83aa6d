// The QUIC endpoint over one UDP socket and the connections on it, on ngtcp2.
//
// ngtcp2 handles one connection's protocol; this file is the rest: routing datagrams by
// connection id, issuing connection ids and stateless-reset tokens, version negotiation, one
// timer per connection, the write loop (GSO batches), and the closing and draining periods.
// Everything of one endpoint runs on its strand.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quic/stream_buffers.hpp"
#include "quic/tls.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_transport/quic.hpp"

namespace weftline_transport::quic::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// Limits of the endpoint; tests may shrink them.
struct Limits {
  std::chrono::milliseconds close_wait{2000};          // each wait when closing
  std::size_t max_handshaking = 256;                   // connections not yet established
  std::size_t max_datagrams_per_incoming = 8;          // held for an attempt not yet accepted
  std::chrono::milliseconds pending_lifetime{10'000};  // an attempt nobody accepted is forgotten
  // Answers to datagrams of no connection (stateless resets, version negotiation, refusals of
  // attempts): each source address may have `answer_burst` at once and one more per
  // `answer_interval`; the endpoint as a whole `answers_burst_total` and one more per
  // `answers_interval_total`. Each answer costs a system call and most a key derivation, and a
  // flood of junk must not turn into as many answers (nor make this host a reflector).
  std::uint32_t answer_burst = 8;
  std::chrono::microseconds answer_interval{100'000};
  std::uint32_t answers_burst_total = 64;
  std::chrono::microseconds answers_interval_total{1'000};
  // The clock of the closing waits; none: the system's steady clock. (The protocol's own
  // timers always run in real time.)
  std::shared_ptr<weftline_async::Clock> clock;
};
Limits& limits();

// The deadline `close_wait` from now, and whether it has passed, on the closing waits' clock.
std::chrono::steady_clock::time_point close_deadline();
bool passed(std::chrono::steady_clock::time_point deadline);

struct ClientSettings {
  CertificateCredentials credentials;
  insecure::AcceptAnyCertificate verifier;
  std::string alpn{kAlpn};
  TransportConfig transport;
};

struct ServerSettings {
  CertificateCredentials credentials;
  std::vector<unsigned char> certificate_der;
  TransportConfig transport;
};

// A wake-up for coroutines on the strand; waiters re-check their condition after each wake.
class Event {
 public:
  explicit Event(const Strand& strand) : timer_(strand, asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  // Waits for the next notify; gives false when the waiting operation itself was cancelled.
  asio::awaitable<bool> wait();
  // Same, but also wakes at `deadline` of the closing waits' clock (see `close_deadline`).
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  // Same, at `deadline` of `clock` (none: the system's steady clock).
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline, weftline_async::Clock* clock);

 private:
  asio::steady_timer timer_;
};

// Why a connection ended.
struct CloseInfo {
  enum class Source : std::uint8_t { none, local, peer, idle, stateless_reset, error };
  Source source = Source::none;
  bool application = false;  // an application close code (else a transport error code)
  std::uint64_t code = 0;
  std::string reason;
  std::string error;  // a local failure's text
  std::string text() const;
};

// The peer's transport parameters, as this side received them.
struct PeerParams {
  std::uint64_t max_streams_bidi = 0;
  std::uint64_t max_streams_uni = 0;
  std::uint64_t max_stream_data_bidi_local = 0;
  std::uint64_t max_stream_data_bidi_remote = 0;
  std::uint64_t max_data = 0;
  std::uint64_t max_idle_timeout_ms = 0;
  std::uint64_t max_datagram_frame_size = 0;
  std::uint64_t max_ack_delay_us = 0;
};

// How many answers to junk a source address may have now: a token bucket per address in a table
// of fixed size (an address whose slot another took over starts afresh), under one bucket for
// all addresses.
class AnswerBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kSlots = 256;
  AnswerBudget();
  // Whether `from` may have one more answer at `now`; takes it if so.
  bool take(const SocketAddr& from, TimePoint now);

 private:
  struct Bucket {
    std::uint32_t tokens = 0;
    TimePoint refilled{};
    bool take(TimePoint now, std::uint32_t burst, std::chrono::microseconds interval);
  };
  struct Slot {
    std::array<std::uint8_t, 16> addr{};
    bool used = false;
    Bucket bucket;
  };
  std::uint64_t salt_ = 0;
  Bucket total_;
  std::unique_ptr<std::array<Slot, kSlots>> slots_;  // made at the first answer
};

// Packets of `path_udp` bytes one write round may carry, from ngtcp2's send quantum and, for a
// paced connection, its pacing rate (bytes per nanosecond; 0 where the controller does not pace).
std::size_t round_packets(std::size_t send_quantum, double pacing_rate, std::size_t path_udp);

// Connection ids as map keys, looked up by a view of the datagram's bytes without a copy.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename T>
using CidMap = std::unordered_map<std::string, T, CidHash, std::equal_to<>>;

class Endpoint;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State : std::uint8_t { handshaking, established, closing, draining, gone };

  Connection(std::shared_ptr<Endpoint> ep, bool server);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::expected<void, std::string> init_client(const ClientSettings& settings, const SocketAddr& peer);
  std::expected<void, std::string> init_server(const ServerSettings& settings, const ngtcp2_pkt_hd& hd,
                                               const SocketAddr& peer);

  // Strand only, from here on.
  // `at`: when it was received (0: now).
  void on_datagram(const std::uint8_t* data, std::size_t len, const SocketAddr& from, ngtcp2_tstamp at = 0);
  void write_out();
  void schedule_write();
  // Closes with an application code (enters the closing period).
  void close_application(std::uint64_t code, std::string_view reason);
  // Ends at once, without a close packet (endpoint torn down).
  void terminate();

  bool alive() const { return state_ == State::handshaking || state_ == State::established; }
  State state() const { return state_; }
  bool handshake_done() const { return handshake_done_; }
  const CloseInfo& close_info() const { return close_; }
  std::string lost_text() const;
  Endpoint& endpoint() { return *ep_; }
  const std::shared_ptr<Endpoint>& endpoint_ptr() const { return ep_; }
  Event& changed() { return changed_; }
  SocketAddr remote() const { return remote_; }
  bool is_server() const { return server_; }

  // The single stream.
  std::int64_t stream_id() const { return stream_id_; }
  std::expected<void, std::string> open_stream();
  ReceiveBuffer& recv() { return recv_; }
  SendBuffer& send() { return send_; }
  // The stream's reader waits with `out`: bytes received meanwhile go straight into it while
  // the receive buffer is empty (one copy of each byte fewer), the rest into the buffer after
  // them. `end_wait` gives how many went into `out`, and forgets it.
  void wait_with(std::span<std::byte> out) {
    reader_out_ = out;
    reader_filled_ = 0;
  }
  std::size_t end_wait() {
    reader_out_ = {};
    return std::exchange(reader_filled_, 0);
  }
  // The reader took `n` bytes: slide both receive windows.
  void consumed(std::size_t n);
  void raise_receive_window(std::uint64_t window);
  void request_fin() {
    fin_requested_ = true;
    refresh_direct();
    schedule_write();
  }

  // From the stream's writer on any thread, without a hop to the strand: the bytes go straight
  // into the send buffer where the stream is open for sending and the buffer has room for some
  // (at most `window` buffered). Nothing (nullopt) when the writer must go to the strand.
  std::optional<std::size_t> write_direct(std::span<const std::byte> in, std::uint64_t window);
  bool fin_requested() const { return fin_requested_; }
  bool recv_fin() const { return recv_fin_; }
  std::optional<std::uint64_t> recv_reset() const { return recv_reset_; }
  std::optional<std::uint64_t> stop_sending() const { return stop_sending_; }
  bool stream_closed() const { return stream_closed_; }
  // The stream's owner let it go: reads and writes still waiting on it end at once, whatever
  // the closing task still waits for.
  void release_stream() {
    stream_released_ = true;
    refresh_direct();
    changed_.notify();
  }
  bool stream_released() const { return stream_released_; }
  // The peer has everything this side sent on the stream, FIN included.
  bool send_settled() const;
  bool marked_dirty = false;
  bool counted_handshaking = false;

  // Introspection for tests.
  PeerParams peer_params() const;
  std::uint64_t peer_max_data_left() const;
  std::uint64_t bytes_in_flight() const;
  // The largest UDP payload this side now sends on its path (grows as path-MTU probes are
  // acknowledged).
  std::size_t path_udp_payload() const;
  // The congestion controller chosen for the path when the connection was made.
  ngtcp2_cc_algo congestion_controller() const;
  std::uint64_t receive_window() const { return conn_window_; }
  const std::vector<unsigned char>& peer_certificate() const { return peer_cert_; }
  std::uint32_t negotiated_version() const;
  std::string negotiated_alpn() const;
  std::string tls_version() const;
  bool early_data_enabled() const;
  std::string server_name_seen() const { return server_name_; }
  // Opens a second bidirectional stream and writes one byte on it (tests of the guard).
  bool open_extra_stream_for_testing();
  // Starts a key update (new packet keys both ways); false where ngtcp2 refuses one now.
  bool initiate_key_update_for_testing();

 private:
  friend struct Callbacks;
  void handle_liberr(int rv);
  void enter_closing(const ngtcp2_connection_close_error& ccerr);
  void enter_draining();
  void start_period_timer();
  // Sets the timer for ngtcp2's next deadline, or posts its check when it is very near.
  void rearm_timer(bool may_post = true);
  // The deadline's check, from the timer or from a post.
  void on_expiry(bool posted);
  // After a packet from the peer: a loss probe that QUIC's back-off put off runs now.
  void probe_when_heard();
  // Strand only: whether `write_direct` may add to the send buffer, from the stream's state.
  void refresh_direct();
  // Any thread: a write round on the strand, one queued at a time.
  void request_write();
  bool flush_pending();
  bool fail_unreachable(int err);
  std::expected<void, std::string> init_tls_common(gnutls_session_t s);
  std::expected<void, std::string> set_addresses(const SocketAddr& peer);
  ngtcp2_path path_to(const SocketAddr& remote);
  ngtcp2_tstamp now() const;

  std::shared_ptr<Endpoint> ep_;
  bool server_;
  ngtcp2_duration idle_timeout_ = 0;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_sockaddr_union local_addr_{};
  ngtcp2_socklen local_addrlen_ = 0;
  SocketAddr remote_;
  bool loopback_ = false;  // the peer is on this host: packets up to the loopback size
  // The peer is on this host's wired Ethernet (`OnLink::wired`): the congestion controller and
  // the acknowledgement delay told to the peer follow from it, fixed for the connection's life.
  bool wired_ = false;
  // Where the path's size is known without discovery (loopback, or a peer on one of this host's
  // links): packets of up to this much once the handshake is done; 0: path-MTU discovery.
  std::size_t known_udp_payload_ = 0;
  asio::steady_timer timer_;
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;
  bool expiry_posted_ = false;  // a check of the next deadline is queued on the strand
  ngtcp2_tstamp next_probe_check_ = 0;  // `probe_when_heard` is not asked again before this
  Event changed_;
  State state_ = State::handshaking;
  bool handshake_done_ = false;
  bool write_scheduled_ = false;
  CloseInfo close_;
  std::vector<std::uint8_t> close_packet_;
  int close_resends_ = 0;
  std::optional<std::pair<std::uint64_t, std::string>> close_after_read_;
  std::string alpn_failure_;
  std::vector<unsigned char> peer_cert_;
  std::string server_name_;
  std::vector<std::string> cids_;  // keys under which the endpoint routes to this connection

  std::int64_t stream_id_ = -1;
  // Received stream data, in order: into a waiting reader's buffer, else into `recv_`.
  void take_stream_data(const std::uint8_t* data, std::size_t len);
  std::span<std::byte> reader_out_;
  std::size_t reader_filled_ = 0;
  ReceiveBuffer recv_;
  SendBuffer send_;
  bool fin_requested_ = false;
  bool fin_sent_ = false;
  bool recv_fin_ = false;
  std::optional<std::uint64_t> recv_reset_;
  std::optional<std::uint64_t> stop_sending_;
  bool stream_closed_ = false;
  std::atomic<bool> stream_released_{false};
  std::uint64_t conn_window_ = 0;  // current connection receive window
  // Written on the strand, read by `write_direct` on the writer's thread.
  std::atomic<bool> direct_write_{false};
  std::atomic<bool> write_requested_{false};  // a `request_write` round is queued

  // Packets written but refused by a full socket buffer.
  std::vector<std::pair<std::vector<std::uint8_t>, std::size_t>> pending_tx_;

  friend class Endpoint;
};

// An incoming attempt not yet accepted: the first datagrams of its client.
struct PendingIncoming {
  std::uint64_t id = 0;
  std::string dcid;
  SocketAddr remote;
  std::chrono::steady_clock::time_point arrived;
  std::vector<std::vector<std::uint8_t>> datagrams;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  static std::expected<std::shared_ptr<Endpoint>, IoError> open(const asio::any_io_executor& ex, const SocketAddr& bind,
                                                                std::shared_ptr<const ServerSettings> server,
                                                                bool dual_stack);
  ~Endpoint();

  Strand& strand() { return strand_; }
  std::expected<SocketAddr, IoError> local_addr() const;
  const ServerSettings* server() const { return server_.get(); }
  const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }

  // Strand only, from here on.
  // `at`: when it was received (0: now).
  void handle_datagram(const std::uint8_t* data, std::size_t len, const SocketAddr& from, ngtcp2_tstamp at = 0);
  void flush_dirty();
  // Sends packets of `seg` bytes each (the last may be shorter) to `to`: 0, or an errno.
  int send_packets(const SocketAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg);
  void wait_writable(const std::shared_ptr<Connection>& c);
  void add_connection(const std::shared_ptr<Connection>& c);
  void add_cid(const std::string& cid, Connection* c);
  void remove_cid(const std::string& cid);
  void remove_connection(Connection* c);
  void mark_dirty(Connection* c);
  void handshake_finished(Connection* c);
  // Acts on the ICMP errors queued on the socket now (client endpoints; see `open`).
  void read_errors() { drain_errors(); }

  // Accepting (server endpoints).
  std::optional<std::pair<std::uint64_t, SocketAddr>> next_incoming();
  std::optional<PendingIncoming> take_pending(std::uint64_t id);
  std::expected<std::shared_ptr<Connection>, std::string> accept_pending(PendingIncoming pending);
  void refuse_pending(std::uint64_t id);
  void drop_pending(std::uint64_t id);

  // Closes every connection with code 0 and stops accepting.
  void close_all();
  bool idle() const { return conns_.empty(); }
  bool closed() const { return closed_; }
  // Closes the socket and forgets every connection.
  void shutdown();
  Event& changed() { return changed_; }

  // Introspection for tests.
  std::size_t handshaking() const { return handshaking_; }
  std::size_t pending_count() const { return pending_.size(); }
  std::size_t connection_count() const { return conns_.size(); }
  std::size_t routed_cid_count() const { return by_cid_.size(); }
  std::size_t refusals_seen() const { return refusals_seen_; }
  std::size_t answers_withheld() const { return answers_withheld_; }
  // Endpoints alive in this process.
  static std::size_t live_count() noexcept;

 private:
  Endpoint(const asio::any_io_executor& ex, std::shared_ptr<const ServerSettings> server);
  asio::awaitable<void> receive_loop();
  void drain_socket();
  // Client endpoints: ICMP errors queued on the socket (see `open`).
  asio::awaitable<void> error_loop();
  void drain_errors();
  // Ends every dial to `to` still in its handshake, with `why`.
  void end_handshakes(const SocketAddr& to, const std::string& why);
  // Whether an answer to a datagram of no connection from `to` is within its budget.
  bool may_answer(const SocketAddr& to);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const SocketAddr& to);
  void send_stateless_reset(const std::uint8_t* dcid, std::size_t dcidlen, std::size_t pktlen, const SocketAddr& to);

  Strand strand_;
  asio::ip::udp::socket socket_;
  std::shared_ptr<const ServerSettings> server_;
  std::array<std::uint8_t, 32> reset_secret_{};
  bool gso_ = true;
  bool closed_ = false;
  bool write_wait_active_ = false;
  CidMap<Connection*> by_cid_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns_;
  std::vector<std::shared_ptr<Connection>> dirty_;
  std::vector<std::weak_ptr<Connection>> tx_blocked_;
  std::map<std::uint64_t, PendingIncoming> pending_;
  CidMap<std::uint64_t> pending_by_dcid_;
  std::deque<std::uint64_t> accept_queue_;
  std::uint64_t next_pending_id_ = 1;
  std::size_t handshaking_ = 0;
  std::size_t refusals_seen_ = 0;  // ICMP port-unreachable errors read from the socket
  AnswerBudget answers_;
  std::size_t answers_withheld_ = 0;
  // Left uninitialised: a page becomes resident only once a datagram reaches it, so an idle
  // endpoint does not hold its whole batch area.
  std::unique_ptr<std::uint8_t[]> rx_storage_;
  Event changed_;
};

// Owns an endpoint for its users: when the last owner goes, the endpoint shuts down.
class EndpointOwner {
 public:
  explicit EndpointOwner(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  ~EndpointOwner();
  EndpointOwner(const EndpointOwner&) = delete;
  EndpointOwner& operator=(const EndpointOwner&) = delete;
  const std::shared_ptr<Endpoint>& get() const { return ep_; }

 private:
  std::shared_ptr<Endpoint> ep_;
};

// Short-header connection ids that this side issues.
inline constexpr std::size_t kCidLen = 18;

IoError io_error_from(const boost::system::error_code& ec);

}  // namespace weftline_transport::quic::detail
