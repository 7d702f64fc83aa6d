#include "quic/endpoint.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "quic/link_mtu.hpp"
#include "quic/packet_protection.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_log/log.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace weftline_transport::quic::detail {

namespace {

std::uint32_t kVersions[] = {NGTCP2_PROTO_VER_V1};
constexpr std::size_t kRxSlots = 16;
constexpr std::size_t kRxSlotSize = 65536;
constexpr std::size_t kMaxGsoBytes = 65000;  // one IP datagram's worth of segments
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxBurst = 64;  // packets per write round
// On loopback the path is the kernel's own: its MTU (65,536) is known without discovery, so a
// packet to a peer on this host carries up to this much instead of the 1,452 bytes a network
// path is held to. Fewer, larger packets cost fewer per-packet crypto, ngtcp2 and socket calls
// (bare QUIC on 127.0.0.1: about 5.9 -> 3.1 CPU s per GiB).
constexpr std::size_t kLoopbackUdpPayload = 61'440;
constexpr std::size_t kTxBufferSize = 4 * 65'536;  // one write round: at most four loopback packets
constexpr int kMaxCloseResends = 16;
// A connection's next deadline nearer than this is checked by a post to the strand, not a timer.
constexpr ngtcp2_duration kShortestTimer = 10 * NGTCP2_MICROSECONDS;
// A paced write round carries at least what the pacing rate sends in this long, up to one GSO
// batch (see `round_packets`).
constexpr ngtcp2_duration kPacingBurst = 1 * NGTCP2_MILLISECONDS;
// After a packet read, whether a backed-off loss probe should run at once is asked at most this
// often: the question copies ngtcp2's connection statistics, and a bulk transfer reads hundreds
// of thousands of packets a second, while a probe backed off to its second round is at least
// tens of milliseconds away.
constexpr ngtcp2_duration kProbeCheckInterval = 1 * NGTCP2_MILLISECONDS;

// The kernel will not send to the address at all: no route to its network or host, or no
// address of this host that could be the source (an IPv6 peer seen from an IPv4-only host).
bool cannot_reach(int err) { return err == ENETUNREACH || err == EHOSTUNREACH || err == EADDRNOTAVAIL; }

ngtcp2_tstamp steady_now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

std::string cid_key(const std::uint8_t* data, std::size_t len) { return {reinterpret_cast<const char*>(data), len}; }
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_NONCE, dest, len) != 0) throw std::runtime_error("random source failed");
}

SocketAddr from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddr ep;
  if (len <= ep.capacity()) {
    std::memcpy(ep.data(), sa, len);
    ep.resize(len);
  }
  return ep;
}

std::string tls_alert_name(std::uint8_t alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  std::string_view full = name ? name : "unknown";
  if (full.starts_with("GNUTLS_A_")) full.remove_prefix(9);
  std::string out(full);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string transport_code_text(std::uint64_t code) {
  if (code >= NGTCP2_CRYPTO_ERROR && code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    const auto alert = static_cast<std::uint8_t>(code - NGTCP2_CRYPTO_ERROR);
    return fmt::format("TLS alert {} ({})", alert, tls_alert_name(alert));
  }
  switch (code) {
    case NGTCP2_NO_ERROR:
      return "no error";
    case NGTCP2_CONNECTION_REFUSED:
      return "connection refused";
    case NGTCP2_FLOW_CONTROL_ERROR:
      return "flow control error";
    case NGTCP2_STREAM_LIMIT_ERROR:
      return "stream limit error";
    case NGTCP2_PROTOCOL_VIOLATION:
      return "protocol violation";
    default:
      return fmt::format("transport error {:#x}", code);
  }
}

}  // namespace

Limits& limits() {
  static Limits value;
  return value;
}

std::chrono::steady_clock::time_point close_deadline() {
  const auto& clock = limits().clock;
  return (clock ? clock->now() : std::chrono::steady_clock::now()) + limits().close_wait;
}

bool passed(std::chrono::steady_clock::time_point deadline) {
  const auto& clock = limits().clock;
  return (clock ? clock->now() : std::chrono::steady_clock::now()) >= deadline;
}

}  // namespace weftline_transport::quic::detail

namespace weftline_transport::quic {

ClosingClockForTesting::ClosingClockForTesting(std::shared_ptr<weftline_async::Clock> clock)
    : saved_(std::exchange(detail::limits().clock, std::move(clock))) {}

ClosingClockForTesting::~ClosingClockForTesting() { detail::limits().clock = std::move(saved_); }

}  // namespace weftline_transport::quic

namespace weftline_transport::quic::detail {

IoError io_error_from(const boost::system::error_code& ec) {
  IoErrorKind kind = IoErrorKind::other;
  if (ec == boost::asio::error::address_in_use)
    kind = IoErrorKind::address_in_use;
  else if (ec == boost::system::errc::address_not_available)
    kind = IoErrorKind::address_not_available;
  else if (ec == boost::system::errc::invalid_argument)
    kind = IoErrorKind::invalid_input;
  return {kind, fmt::format("{} (os error {})", ec.message(), ec.value())};
}

// ---- Event -------------------------------------------------------------------------------

asio::awaitable<bool> Event::wait() {
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

asio::awaitable<bool> Event::wait_until(std::chrono::steady_clock::time_point deadline) {
  // The clock is held for the wait: a test may put its own back meanwhile.
  auto clock = limits().clock;
  const bool woke = co_await wait_until(deadline, clock.get());
  co_return woke;
}

asio::awaitable<bool> Event::wait_until(std::chrono::steady_clock::time_point deadline, weftline_async::Clock* clock) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec1, ec2;
  if (clock) {
    co_await (timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec1)) ||
              clock->async_wait_until(deadline, asio::redirect_error(asio::use_awaitable, ec2)));
  } else {
    asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
    co_await (timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec1)) ||
              limit.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
  }
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

std::string CloseInfo::text() const {
  switch (source) {
    case Source::none:
      return "connection open";
    case Source::local:
      return application ? fmt::format("closed locally with code {}", code)
                         : "closed locally: " + transport_code_text(code);
    case Source::peer: {
      std::string out = application ? fmt::format("closed by peer: application error {}", code)
                                    : "closed by peer: " + transport_code_text(code);
      if (!reason.empty()) out += " (" + reason + ")";
      return out;
    }
    case Source::idle:
      return "timed out";
    case Source::stateless_reset:
      return "reset by peer";
    case Source::error:
      return error;
  }
  return error;
}

// ---- ngtcp2 callbacks --------------------------------------------------------------------

struct Callbacks {
  static Connection* self(void* user_data) { return static_cast<Connection*>(user_data); }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* user_data) {
    auto* c = self(user_data);
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep_->reset_secret().data(),
                                                     c->ep_->reset_secret().size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    auto key = cid_key(*cid);
    c->cids_.push_back(key);
    c->ep_->add_cid(key, c);
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* c = self(user_data);
    auto key = cid_key(*cid);
    std::erase(c->cids_, key);
    c->ep_->remove_cid(key);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* c = self(user_data);
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c->tls_, &proto) != 0 ||
        std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kAlpn) {
      // The server must have chosen our protocol; a server without ALPN is refused.
      c->alpn_failure_ = "peer did not select the application protocol";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (!c->server_) {
      unsigned int n = 0;
      const gnutls_datum_t* certs = gnutls_certificate_get_peers(c->tls_, &n);
      if (certs && n > 0) c->peer_cert_.assign(certs[0].data, certs[0].data + certs[0].size);
    } else {
      char name[256];
      std::size_t len = sizeof name;
      unsigned int type = 0;
      if (gnutls_server_name_get(c->tls_, name, &len, &type, 0) == 0) c->server_name_.assign(name, len);
    }
    c->handshake_done_ = true;
    c->state_ = Connection::State::established;
    c->ep_->handshake_finished(c);
    c->refresh_direct();
    c->changed_.notify();
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    auto* c = self(user_data);
    if (c->server_ && c->stream_id_ < 0 && ngtcp2_is_bidi_stream(stream_id)) {
      c->stream_id_ = stream_id;
      c->refresh_direct();
      c->changed_.notify();
    } else if (c->server_) {
      // Exactly one stream per connection: a further one costs the peer its connection.
      if (!c->close_after_read_) c->close_after_read_.emplace(1, "one stream per connection");
    }
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                              const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
    auto* c = self(user_data);
    if (stream_id != c->stream_id_) return 0;
    c->take_stream_data(data, datalen);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c->recv_fin_ = true;
    c->changed_.notify();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t datalen,
                                      void* user_data, void*) {
    auto* c = self(user_data);
    if (stream_id != c->stream_id_) return 0;
    c->send_.ack_up_to(offset + datalen);
    c->changed_.notify();
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                          void*) {
    auto* c = self(user_data);
    // As many streams open at once as before: a closed peer stream makes room for one more.
    if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(conn, stream_id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    if (stream_id != c->stream_id_) return 0;
    c->stream_closed_ = true;
    c->refresh_direct();
    c->send_.clear();
    c->changed_.notify();
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code,
                          void* user_data, void*) {
    auto* c = self(user_data);
    if (stream_id != c->stream_id_) return 0;
    c->recv_reset_ = app_error_code;
    c->changed_.notify();
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error_code, void* user_data,
                                 void*) {
    auto* c = self(user_data);
    if (stream_id != c->stream_id_) return 0;
    c->stop_sending_ = app_error_code;
    c->refresh_direct();
    c->changed_.notify();
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn_; }

  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    packet_protection::set_callbacks(cb);
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    return cb;
  }
};

// ---- Connection --------------------------------------------------------------------------

namespace {

ngtcp2_transport_params make_params(const TransportConfig& t, bool wired) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = t.max_concurrent_uni_streams;
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = t.datagram_receive_buffer;
  if (wired) p.max_ack_delay = static_cast<ngtcp2_duration>(t.wired_max_ack_delay.count()) * NGTCP2_MICROSECONDS;
  return p;
}

bool on_loopback(const SocketAddr& a) {
  const auto ad = a.address();
  if (ad.is_loopback()) return true;
  return ad.is_v6() && ad.to_v6().is_v4_mapped() &&
         boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ad.to_v6()).is_loopback();
}

void set_keep_alive(ngtcp2_conn* conn, const TransportConfig& t) {
  if (t.keep_alive_interval)
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*t.keep_alive_interval).count()));
}

// Which congestion controller a connection gets, from where its peer is: NewReno for a peer
// on this host's wired Ethernet, BBR for every other path.
//
// BBR sizes the window from the measured delivery rate and round trip, not from loss. Between
// two processes on one machine CUBIC kept the window in slow start at 6-8 loopback packets (no
// loss, ssthresh never set) against a smoothed RTT of about 0.5 ms of scheduling delay. On a
// routed path (packet size discovered), where loss and long round trips are common, NewReno lost
// to scp's TCP several times over; 256 MiB through a router, NewReno against BBR: 1 % random
// loss 216 against 348 MB/s, 5 % 11.5 against 362, 20 ms round trip 24 against 117, 100 ms 8
// against 43 (scp 163, 27, 60, 16). A peer on the same subnet behaves alike once the link loses
// or delays: over one veth with the same faults, NewReno 178, 12.6, 14.1 and 8.8 MB/s, BBR 301,
// 112, 54 and 35 (scp 205, 30, 42, 13). A Wi-Fi link loses and delays, and a tunnel's peer
// (WireGuard, PPP, or a tap's: a bridging VPN) is a network path behind an interface, so both
// get BBR. Over a tun link on the same subnet, NewReno against BBR: 1 % loss 49 against 149
// MB/s, 5 % 5.4 against 108, 20 ms 47 against 129, 100 ms 44 against 74 (scp 147, 87, 65, 16);
// clean, 194 against 163 (scp 145).
//
// A wired Ethernet peer keeps NewReno. Over a clean 1500-MTU veth CUBIC stopped growing the
// window at 210-280 KB with no loss (slow start never ended), about one smoothed RTT of data.
// BBR holds it at 2x its bandwidth times the smallest RTT it saw (27-90 us there) plus three send
// quanta, 40-230 KB, while each side takes 0.1-0.6 ms to answer a batch of packets: 0.58-0.94 of
// NewReno's rate in the same runs, lowest when the machine is busy. NewReno grows it to 620-690 KB.
// With whole-batch rounds (`round_packets`) BBR reaches 0.88-1.03 of NewReno there (medians of
// 1 GiB x 3 interleaved rounds, three runs; single rounds 0.50-1.18): its window is 2x rate x the
// smallest RTT plus three of ngtcp2's quanta (rate x that RTT, at least 10 packets), 340-410 KB
// where that RTT is 60-90 us and far less where it is under 30 us, against a smoothed RTT of
// 170-500 us under load. Reading acknowledgements before each write round cut the smoothed RTT
// from 233 to 168 us (median) and moved no throughput. On a lossy wired segment BBR carries
// 1.6-1.7x scp at 1 % loss and 11-13x at 5 % (256 MiB); NewReno, with acknowledgements held back
// at most 1 ms there (`TransportConfig::wired_max_ack_delay`), 1.27x and 1.69x.
// ngtcp2 0.12 fixes the controller when a connection is made, and no controller of it held both.
ngtcp2_cc_algo controller_for(bool wired) { return wired ? NGTCP2_CC_ALGO_RENO : NGTCP2_CC_ALGO_BBR; }

// `known_udp_payload`: the path's packet size where it is known (0: discovered by probes).
ngtcp2_settings make_settings(ngtcp2_cc_algo controller, std::size_t known_udp_payload) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  if (known_udp_payload != 0) {
    s.no_tx_udp_payload_size_shaping = 1;
    s.max_tx_udp_payload_size = known_udp_payload;
    s.no_pmtud = 1;
  }
  s.cc_algo = controller;
  s.initial_ts = steady_now();
  // Windows slide exactly as the reader consumes; no automatic growth.
  s.max_window = 0;
  s.max_stream_window = 0;
  s.preferred_versions = kVersions;  // QUIC v1 only
  s.preferred_versionslen = 1;
  return s;
}

}  // namespace

Connection::Connection(std::shared_ptr<Endpoint> ep, bool server)
    : ep_(std::move(ep)), server_(server), timer_(ep_->strand()), changed_(ep_->strand()) {
  conn_ref_.get_conn = Callbacks::get_conn;
  conn_ref_.user_data = this;
}

Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

ngtcp2_tstamp Connection::now() const { return steady_now(); }

std::expected<void, std::string> Connection::init_tls_common(gnutls_session_t s) {
  tls_ = s;
  const char* err = nullptr;
  int rv = gnutls_priority_set_direct(s, kTlsPriority, &err);
  if (rv < 0) return std::unexpected(gnutls_text(rv));
  gnutls_session_set_ptr(s, &conn_ref_);
  return {};
}

std::expected<void, std::string> Connection::set_addresses(const SocketAddr& peer) {
  remote_ = peer;
  loopback_ = on_loopback(peer);
  // A peer on one of this host's links gets full-size packets from the link's MTU at once;
  // beyond a router, path-MTU discovery finds what the path carries.
  const auto link = loopback_ ? std::nullopt : on_link(peer, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  known_udp_payload_ = loopback_ ? kLoopbackUdpPayload : link ? link->udp_payload : 0;
  wired_ = !loopback_ && link && link->wired;
  auto local = ep_->local_addr();
  if (!local) return std::unexpected(local.error().text);
  std::memcpy(&local_addr_, local->data(), local->size());
  local_addrlen_ = static_cast<ngtcp2_socklen>(local->size());
  return {};
}

ngtcp2_path Connection::path_to(const SocketAddr& remote) {
  return {{reinterpret_cast<ngtcp2_sockaddr*>(&local_addr_), local_addrlen_},
          {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data())),
           static_cast<ngtcp2_socklen>(remote.size())},
          nullptr};
}

std::expected<void, std::string> Connection::init_client(const ClientSettings& settings, const SocketAddr& peer) {
  if (auto r = set_addresses(peer); !r) return r;

  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return std::unexpected(gnutls_text(rv));
  if (auto r = init_tls_common(s); !r) return r;
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0)
    return std::unexpected("cannot configure QUIC TLS session");
  packet_protection::watch_secrets(s);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, settings.credentials.get())) < 0) {
    return std::unexpected(gnutls_text(rv));
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(settings.alpn.data())),
                      static_cast<unsigned int>(settings.alpn.size())};
  if ((rv = gnutls_alpn_set_protocols(s, &alpn, 1, 0)) < 0) return std::unexpected(gnutls_text(rv));
  if ((rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, kServerName.data(), kServerName.size())) < 0) {
    return std::unexpected(gnutls_text(rv));
  }

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  random_bytes(dcid.data, dcid.datalen);
  random_bytes(scid.data, scid.datalen);
  auto path = path_to(remote_);
  auto callbacks = Callbacks::make(false);
  auto st = make_settings(controller_for(wired_), known_udp_payload_);
  auto params = make_params(settings.transport, wired_);
  conn_window_ = settings.transport.receive_window;
  idle_timeout_ = params.max_idle_timeout;
  rv =
      ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &st, &params, nullptr, this);
  if (rv != 0) return std::unexpected(ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, s);
  set_keep_alive(conn_, settings.transport);
  cids_.push_back(cid_key(scid));
  ep_->add_cid(cids_.back(), this);
  return {};
}

std::expected<void, std::string> Connection::init_server(const ServerSettings& settings, const ngtcp2_pkt_hd& hd,
                                                         const SocketAddr& peer) {
  if (auto r = set_addresses(peer); !r) return r;

  gnutls_session_t s = nullptr;
  // No tickets (no resumption, no early data); compatibility records are off in the priority.
  int rv = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS);
  if (rv < 0) return std::unexpected(gnutls_text(rv));
  if (auto r = init_tls_common(s); !r) return r;
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0)
    return std::unexpected("cannot configure QUIC TLS session");
  packet_protection::watch_secrets(s);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, settings.credentials.get())) < 0) {
    return std::unexpected(gnutls_text(rv));
  }
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
  gnutls_record_set_max_early_data_size(s, 0);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned int>(kAlpn.size())};
  // A client that does not offer our protocol is refused with a no_application_protocol alert.
  if ((rv = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0) return std::unexpected(gnutls_text(rv));

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  auto path = path_to(remote_);
  auto callbacks = Callbacks::make(true);
  auto st = make_settings(controller_for(wired_), known_udp_payload_);
  auto params = make_params(settings.transport, wired_);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_->reset_secret().data(),
                                                   ep_->reset_secret().size(), &scid) != 0) {
    return std::unexpected("cannot derive a stateless reset token");
  }
  conn_window_ = settings.transport.receive_window;
  idle_timeout_ = params.max_idle_timeout;
  rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &st, &params, nullptr, this);
  if (rv != 0) return std::unexpected(ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, s);
  set_keep_alive(conn_, settings.transport);
  cids_.push_back(cid_key(scid));
  ep_->add_cid(cids_.back(), this);
  cids_.push_back(cid_key(hd.dcid));
  ep_->add_cid(cids_.back(), this);
  return {};
}

void Connection::on_datagram(const std::uint8_t* data, std::size_t len, const SocketAddr& from, ngtcp2_tstamp at) {
  if (state_ == State::closing) {
    // Answer anything the peer still sends with our close packet, a bounded number of times.
    if (!close_packet_.empty() && close_resends_ < kMaxCloseResends) {
      ++close_resends_;
      ep_->send_packets(remote_, close_packet_.data(), close_packet_.size(), close_packet_.size());
    }
    return;
  }
  if (!alive()) return;
  auto path = path_to(from);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = at != 0 ? at : now();
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
  if (rv != 0) {
    handle_liberr(rv);
    return;
  }
  if (ts >= next_probe_check_) {
    next_probe_check_ = ts + kProbeCheckInterval;
    probe_when_heard();
  }
  if (!alive()) return;
  if (fin_sent_) changed_.notify();  // a closing task waits for the last acknowledgement
  if (close_after_read_) {
    auto [code, reason] = *close_after_read_;
    close_after_read_.reset();
    close_application(code, reason);
    return;
  }
  ep_->mark_dirty(this);
}

void Connection::handle_liberr(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining();
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      close_.source = CloseInfo::Source::error;
      close_.error = "connection dropped";
      terminate();
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      close_.source = CloseInfo::Source::idle;
      terminate();
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      close_.source = CloseInfo::Source::error;
      close_.error = "handshake timed out";
      terminate();
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      close_.source = CloseInfo::Source::error;
      close_.error = fmt::format("TLS handshake failed: TLS alert {} ({})", alert, tls_alert_name(alert));
      enter_closing(ccerr);
      return;
    }
    case NGTCP2_ERR_CALLBACK_FAILURE:
      if (!alpn_failure_.empty()) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, 120, nullptr, 0);
        close_.source = CloseInfo::Source::error;
        close_.error = "TLS handshake failed: " + alpn_failure_;
        enter_closing(ccerr);
        return;
      }
      [[fallthrough]];
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      close_.source = CloseInfo::Source::error;
      close_.error = ngtcp2_strerror(rv);
      enter_closing(ccerr);
      return;
  }
}

void Connection::close_application(std::uint64_t code, std::string_view reason) {
  if (!alive()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_.source = CloseInfo::Source::local;
  close_.application = true;
  close_.code = code;
  close_.reason = std::string(reason);
  enter_closing(ccerr);
}

void Connection::enter_closing(const ngtcp2_connection_close_error& ccerr) {
  if (!alive()) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::uint8_t buf[NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE];
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, now());
  const bool was_handshaking = state_ == State::handshaking;
  state_ = State::closing;
  if (was_handshaking) ep_->handshake_finished(this);
  refresh_direct();
  changed_.notify();
  if (n <= 0) {
    terminate();
    return;
  }
  close_packet_.assign(buf, buf + n);
  ep_->send_packets(remote_, close_packet_.data(), close_packet_.size(), close_packet_.size());
  start_period_timer();
}

void Connection::enter_draining() {
  const bool was_handshaking = state_ == State::handshaking;
  state_ = State::draining;
  if (was_handshaking) ep_->handshake_finished(this);
  refresh_direct();
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
    close_.source = CloseInfo::Source::idle;
  } else if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT ||
             ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    close_.source = CloseInfo::Source::peer;
    close_.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    close_.code = ccerr.error_code;
    close_.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  } else {
    close_.source = CloseInfo::Source::stateless_reset;
  }
  changed_.notify();
  start_period_timer();
}

void Connection::start_period_timer() {
  // The closing and draining periods last three probe timeouts.
  const auto period = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
  armed_expiry_ = UINT64_MAX;
  timer_.expires_after(period);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->terminate();
  });
}

void Connection::terminate() {
  if (state_ == State::gone) return;
  auto keep = shared_from_this();
  if (state_ == State::handshaking) ep_->handshake_finished(this);
  if (close_.source == CloseInfo::Source::none) {
    close_.source = CloseInfo::Source::error;
    close_.error = "endpoint closed";
  }
  state_ = State::gone;
  refresh_direct();
  timer_.cancel();
  pending_tx_.clear();
  for (const auto& key : cids_) ep_->remove_cid(key);
  cids_.clear();
  changed_.notify();
  ep_->remove_connection(this);
}

std::string Connection::lost_text() const { return "connection lost: " + close_.text(); }

void Connection::schedule_write() {
  if (write_scheduled_ || !alive()) return;
  write_scheduled_ = true;
  asio::post(ep_->strand(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->write_scheduled_ = false;
      self->write_out();
    }
  });
}

bool Connection::flush_pending() {
  while (!pending_tx_.empty()) {
    auto& [bytes, seg] = pending_tx_.front();
    const int err = ep_->send_packets(remote_, bytes.data(), bytes.size(), seg);
    if (err == EAGAIN || err == EWOULDBLOCK) {
      ep_->wait_writable(shared_from_this());
      return false;
    }
    pending_tx_.erase(pending_tx_.begin());
  }
  return true;
}

std::size_t round_packets(std::size_t send_quantum, double pacing_rate, std::size_t path_udp) {
  std::size_t n = std::clamp<std::size_t>(std::min(send_quantum, kTxBufferSize) / path_udp, 1, kMaxBurst);
  const std::size_t per_batch = std::min(kMaxGsoSegments, kMaxGsoBytes / path_udp);
  // ngtcp2 0.12 sizes a paced connection's quantum from the smallest RTT it has seen, at least
  // 10 packets: on a link of tens of microseconds it falls to 10-20 packets of 1,452 bytes
  // whatever the rate, and every round costs a pacing timer, a system call and the peer a
  // wake-up for a small GRO batch. At a rate where a batch leaves within `kPacingBurst` the
  // round is one whole batch, as a TCP sender's segmentation offload would send it; a slower
  // path keeps ngtcp2's quantum. The pacer spaces rounds by the bytes they carried, so the
  // rate stays the controller's.
  if (pacing_rate > 0) {
    const double batch = static_cast<double>(per_batch * path_udp);
    const double burst = std::min(pacing_rate * static_cast<double>(kPacingBurst), batch);
    n = std::max(n, static_cast<std::size_t>(burst) / path_udp);
  }
  // A round carries whole GSO batches where it carries more than one: a packet left over after
  // the last full batch would cost a system call of its own (ngtcp2's 64-KiB quantum is 45
  // packets of 1,452 bytes, 44 to a batch). The pacer counts what was sent, so the rate stays.
  if (per_batch > 1 && n > per_batch) n -= n % per_batch;
  return n;
}

void Connection::write_out() {
  if (!alive() || !conn_) return;
  if (!flush_pending()) return;
  const ngtcp2_tstamp ts = now();
  static thread_local std::vector<std::uint8_t> txbuf(kTxBufferSize);
  // Where the path's size is known, packets keep the size every path takes until the handshake
  // is done: Initials are padded to the whole buffer when ngtcp2 does not shape the size itself.
  const std::size_t cap = known_udp_payload_ == 0                      ? NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE
                          : ngtcp2_conn_get_handshake_completed(conn_) ? known_udp_payload_
                                                                       : NGTCP2_MAX_UDP_PAYLOAD_SIZE;
  // Each packet is given room for the largest size this side may send, not only the size the
  // path has shown so far: ngtcp2 keeps ordinary packets to the path's size itself, and writes a
  // path-MTU probe only where it fits, so room for the path's size alone never let one out
  // (network paths stayed at 1,200 bytes).
  const std::size_t room = std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), cap);
  const std::size_t path_udp = std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), cap);
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  const std::size_t max_pkts = round_packets(ngtcp2_conn_get_send_quantum(conn_), cs.pacing_rate, path_udp);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t batch_start = 0, batch_end = 0, seg = 0, segs = 0, pkts = 0;
  bool stream_blocked = false;
  bool blocked_socket = false;

  int unreachable = 0;
  std::shared_ptr<Connection> keep;  // held once reading the socket's errors may end this connection
  auto send_batch = [&]() {
    if (batch_end == batch_start || !alive()) return;
    const auto send = [&] {
      return ep_->send_packets(remote_, txbuf.data() + batch_start, batch_end - batch_start, seg);
    };
    int err = blocked_socket ? EAGAIN : send();
    // An ICMP error queued for an earlier datagram, to this peer or another, fails the next
    // send once and is consumed by it. Its report, with the address it names, is still in the
    // error queue: acted on first (it may end this very dial), then the batch goes again and
    // only the kernel's own verdict on this address is left.
    if (cannot_reach(err)) {
      if (!keep) keep = shared_from_this();
      ep_->read_errors();
      if (!alive()) return;
      err = send();
    }
    if (cannot_reach(err)) unreachable = err;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The socket buffer is full: keep the packets (ngtcp2 counts them as sent) for later.
      pending_tx_.emplace_back(std::vector<std::uint8_t>(txbuf.data() + batch_start, txbuf.data() + batch_end), seg);
      blocked_socket = true;
    }
    batch_start = batch_end;
    segs = 0;
  };

  while (pkts < max_pkts && !blocked_socket && batch_end + room <= kTxBufferSize && alive()) {
    ngtcp2_vec vecs[16];
    std::size_t nvec = 0;
    std::uint64_t total = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    bool with_fin = false;
    if (stream_id_ >= 0 && !stream_blocked && !stream_closed_ && !stop_sending_) {
      nvec = send_.unsent_vecs(vecs, 16, total);
      if (nvec > 0 || (fin_requested_ && !fin_sent_)) {
        sid = stream_id_;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin_requested_ && total == send_.unsent()) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          with_fin = true;
        }
      }
    }
    ngtcp2_ssize ndatalen = -1;
    std::uint8_t* dest = txbuf.data() + batch_end;
    const auto nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, room, &ndatalen, flags, sid, vecs, nvec, ts);
    if (ndatalen >= 0) {
      send_.mark_sent(static_cast<std::uint64_t>(ndatalen));
      if (with_fin && static_cast<std::uint64_t>(ndatalen) == total) fin_sent_ = true;
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        stream_blocked = true;
        continue;
      }
      send_batch();
      handle_liberr(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    const auto len = static_cast<std::size_t>(nwrite);
    if (batch_end > batch_start &&
        (len > seg || segs >= kMaxGsoSegments || batch_end - batch_start + len > kMaxGsoBytes)) {
      // This packet cannot join the batch (it sits right after it): send the batch first.
      send_batch();
    }
    if (batch_end == batch_start) seg = len;
    batch_end += len;
    ++segs;
    ++pkts;
    // A shorter packet ends a batch, and a path-MTU probe (larger than the path has shown) goes
    // alone: a batch segmented at a size the link refuses fails whole, and the kernel takes
    // that for a socket without segmentation offload.
    if (len < seg || len > path_udp) send_batch();
  }
  send_batch();
  if (!alive()) return;
  if (unreachable && fail_unreachable(unreachable)) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (blocked_socket) ep_->wait_writable(shared_from_this());
  rearm_timer();
}

bool Connection::fail_unreachable(int err) {
  // Only a dial still in its handshake: an established connection rides out a lost route until
  // its idle limit, as it does an ICMP error.
  if (server_ || state_ != State::handshaking) return false;
  auto keep = shared_from_this();
  close_.source = CloseInfo::Source::error;
  close_.error = fmt::format("address unreachable: {} (os error {})", std::strerror(err), err);
  terminate();
  return true;
}

// Two loss probes in a row went unanswered (an outage, most likely) and the next is still far
// off, although the peer is heard again: ngtcp2 runs the probe when given the probe's deadline.
// That deadline lies before the idle limit this packet has just renewed; other waits due before
// it (acknowledgement, pacing, path-size probes) run early too, which costs nothing.
void Connection::probe_when_heard() {
  if (ngtcp2_conn_get_handshake_completed(conn_) == 0) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  const ngtcp2_tstamp ts = now();
  if (cs.pto_count < 2 || cs.loss_detection_timer == UINT64_MAX || cs.loss_detection_timer <= ts ||
      cs.loss_detection_timer - ts >= idle_timeout_) {
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, cs.loss_detection_timer);
  if (rv != 0) handle_liberr(rv);
}

void Connection::rearm_timer(bool may_post) {
  if (!alive() || expiry_posted_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // A deadline this close runs as soon as the strand is free instead: a timer costs the reactor
  // a `timerfd_settime` to arm it and another after it fires, and most such deadlines are a
  // packet's pacing gap (an acknowledgement's is nanoseconds), long past by the time the posted
  // check runs. One posted check at a time, and never two in a row: a deadline still ahead when
  // it runs gets a timer, so nothing spins on the strand.
  if (may_post && expiry <= now() + kShortestTimer) {
    expiry_posted_ = true;
    asio::post(ep_->strand(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_expiry(/*posted=*/true);
    });
    return;
  }
  // A timer already set to fire no later than needed stays: firing early only re-arms it, and
  // moving a timer on every packet costs a system call each time.
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  timer_.expires_at(to_time_point(expiry));
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_expiry(/*posted=*/false);
  });
}

void Connection::on_expiry(bool posted) {
  if (posted) {
    expiry_posted_ = false;
  } else {
    armed_expiry_ = UINT64_MAX;
  }
  if (!alive()) return;
  const ngtcp2_tstamp ts = now();
  if (ngtcp2_conn_get_expiry(conn_) > ts) {
    rearm_timer(/*may_post=*/!posted);
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv != 0) {
    handle_liberr(rv);
    return;
  }
  write_out();
}

std::expected<void, std::string> Connection::open_stream() {
  std::int64_t sid = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
  if (rv != 0) return std::unexpected(ngtcp2_strerror(rv));
  stream_id_ = sid;
  refresh_direct();
  return {};
}

void Connection::consumed(std::size_t n) {
  if (!alive() || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_write();
}

void Connection::raise_receive_window(std::uint64_t window) {
  if (!alive() || window <= conn_window_) return;
  ngtcp2_conn_extend_max_offset(conn_, window - conn_window_);
  conn_window_ = window;
  schedule_write();
}

void Connection::take_stream_data(const std::uint8_t* data, std::size_t len) {
  // Only while nothing is buffered: bytes already in `recv_` come before these.
  if (len > 0 && recv_.size() == 0 && reader_filled_ < reader_out_.size()) {
    const std::size_t n = std::min(len, reader_out_.size() - reader_filled_);
    std::memcpy(reader_out_.data() + reader_filled_, data, n);
    reader_filled_ += n;
    data += n;
    len -= n;
  }
  if (len > 0) recv_.append(data, len);
}

void Connection::refresh_direct() {
  direct_write_.store(stream_id_ >= 0 && alive() && !fin_requested_ && !stream_closed_ && !stop_sending_ &&
                      !stream_released_);
}

void Connection::request_write() {
  if (write_requested_.exchange(true)) return;
  asio::post(ep_->strand(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // An exchange, not a store: it reads the writer's own, so the bytes it added are seen.
      self->write_requested_.exchange(false);
      self->write_out();
    }
  });
}

std::optional<std::size_t> Connection::write_direct(std::span<const std::byte> in, std::uint64_t window) {
  if (in.empty() || !direct_write_.load()) return std::nullopt;
  const std::size_t n = send_.append_within(in, window);
  if (n == 0) return std::nullopt;
  request_write();
  return n;
}

bool Connection::send_settled() const {
  if (!fin_sent_ || send_.acked() < send_.end()) return stream_closed_;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return st.bytes_in_flight == 0 || stream_closed_;
}

ngtcp2_cc_algo Connection::congestion_controller() const { return controller_for(wired_); }

PeerParams Connection::peer_params() const {
  PeerParams out;
  const auto* p = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!p) return out;
  out.max_streams_bidi = p->initial_max_streams_bidi;
  out.max_streams_uni = p->initial_max_streams_uni;
  out.max_stream_data_bidi_local = p->initial_max_stream_data_bidi_local;
  out.max_stream_data_bidi_remote = p->initial_max_stream_data_bidi_remote;
  out.max_data = p->initial_max_data;
  out.max_idle_timeout_ms = p->max_idle_timeout / NGTCP2_MILLISECONDS;
  out.max_datagram_frame_size = p->max_datagram_frame_size;
  out.max_ack_delay_us = p->max_ack_delay / NGTCP2_MICROSECONDS;
  return out;
}

std::uint64_t Connection::peer_max_data_left() const { return ngtcp2_conn_get_max_data_left(conn_); }

std::uint64_t Connection::bytes_in_flight() const {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return st.bytes_in_flight;
}

std::size_t Connection::path_udp_payload() const { return ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_); }

std::uint32_t Connection::negotiated_version() const { return ngtcp2_conn_get_negotiated_version(conn_); }

std::string Connection::negotiated_alpn() const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(tls_, &proto) != 0) return {};
  return {reinterpret_cast<const char*>(proto.data), proto.size};
}

std::string Connection::tls_version() const {
  const char* name = gnutls_protocol_get_name(gnutls_protocol_get_version(tls_));
  return name ? name : "";
}

bool Connection::early_data_enabled() const { return (gnutls_session_get_flags(tls_) & GNUTLS_SFLAGS_EARLY_DATA) != 0; }

bool Connection::initiate_key_update_for_testing() {
  if (ngtcp2_conn_initiate_key_update(conn_, now()) != 0) return false;
  schedule_write();
  return true;
}

bool Connection::open_extra_stream_for_testing() {
  std::int64_t sid = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr) != 0) return false;
  static const std::uint8_t byte = 2;
  ngtcp2_vec vec{const_cast<std::uint8_t*>(&byte), 1};
  std::uint8_t buf[NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_ssize nd = -1;
  const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, buf, sizeof buf, &nd, NGTCP2_WRITE_STREAM_FLAG_FIN,
                                           sid, &vec, 1, now());
  if (n <= 0) return false;
  ep_->send_packets(remote_, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  rearm_timer();
  return true;
}

// ---- AnswerBudget -------------------------------------------------------------------------

AnswerBudget::AnswerBudget() { random_bytes(reinterpret_cast<std::uint8_t*>(&salt_), sizeof salt_); }

bool AnswerBudget::Bucket::take(TimePoint now, std::uint32_t burst, std::chrono::microseconds interval) {
  if (tokens < burst) {
    const auto due = interval.count() > 0 ? (now - refilled) / interval : std::int64_t{burst};
    if (due > 0) {
      tokens = static_cast<std::uint32_t>(std::min<std::int64_t>(burst, tokens + due));
      refilled = tokens == burst ? now : refilled + due * interval;
    }
  } else {
    refilled = now;
  }
  if (tokens == 0) return false;
  --tokens;
  return true;
}

bool AnswerBudget::take(const SocketAddr& from, TimePoint now) {
  const auto& l = limits();
  // The address alone, IPv4 as mapped: a sender does not earn more answers by changing ports.
  const auto ad = from.address();
  const std::array<std::uint8_t, 16> addr =
      ad.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ad.to_v4()).to_bytes() : ad.to_v6().to_bytes();
  if (!slots_) slots_ = std::make_unique<std::array<Slot, kSlots>>();
  // A keyed hash: a sender cannot pick addresses that share a chosen peer's slot.
  std::uint64_t h = salt_;
  for (const auto b : addr) h = (h ^ b) * 0x100000001b3ULL;
  auto& slot = (*slots_)[(h ^ (h >> 29)) % kSlots];
  if (!slot.used || slot.addr != addr) {
    slot = Slot{addr, true, Bucket{l.answer_burst, now}};
  }
  // The address's own budget first: a sender over it does not spend the endpoint's.
  if (!slot.bucket.take(now, l.answer_burst, l.answer_interval)) return false;
  return total_.take(now, l.answers_burst_total, l.answers_interval_total);
}

// ---- Endpoint ----------------------------------------------------------------------------

namespace {
std::atomic<std::size_t> live_endpoints{0};
}  // namespace

Endpoint::Endpoint(const asio::any_io_executor& ex, std::shared_ptr<const ServerSettings> server)
    : strand_(asio::make_strand(ex)), socket_(strand_), server_(std::move(server)), changed_(strand_) {
  random_bytes(reset_secret_.data(), reset_secret_.size());
  ++live_endpoints;
}

Endpoint::~Endpoint() { --live_endpoints; }

std::size_t Endpoint::live_count() noexcept { return live_endpoints.load(); }

namespace {

// An endpoint and its connections hold each other (it routes to them, each sends through it)
// until a connection's closing period ends. When the run time's context goes first, those
// timers never fire: this service, shut down with the context, forgets every live endpoint's
// connections so that both are freed.
class EndpointRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit EndpointRegistry(asio::execution_context& ctx) : service(ctx) {}
  void add(const std::shared_ptr<Endpoint>& ep) {
    std::lock_guard lock(mutex_);
    std::erase_if(endpoints_, [](const std::weak_ptr<Endpoint>& w) { return w.expired(); });
    endpoints_.push_back(ep);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Endpoint>> live;
    {
      std::lock_guard lock(mutex_);
      for (auto& w : endpoints_)
        if (auto ep = w.lock()) live.push_back(std::move(ep));
      endpoints_.clear();
    }
    for (auto& ep : live) ep->shutdown();
  }
  std::mutex mutex_;
  std::vector<std::weak_ptr<Endpoint>> endpoints_;
};

asio::execution_context::id EndpointRegistry::id;

}  // namespace

std::expected<std::shared_ptr<Endpoint>, IoError> Endpoint::open(const asio::any_io_executor& ex,
                                                                 const SocketAddr& bind,
                                                                 std::shared_ptr<const ServerSettings> server,
                                                                 bool dual_stack) {
  // On the run time's network thread where there is one: a connection's packet rounds, its
  // timer and its datagrams then stay on one thread.
  const auto home = weftline_async::network_executor(ex);
  std::shared_ptr<Endpoint> ep(new Endpoint(home, std::move(server)));
  asio::use_service<EndpointRegistry>(asio::query(home, asio::execution::context_as<asio::execution_context&>))
      .add(ep);
  boost::system::error_code ec;
  ep->socket_.open(bind.protocol(), ec);
  if (ec) return std::unexpected(io_error_from(ec));
  if (dual_stack && bind.address().is_v6()) {
    boost::system::error_code ignored;
    ep->socket_.set_option(asio::ip::v6_only(false), ignored);
  }
  raise_socket_buffers(ep->socket_.native_handle());
  if (ep->server_) {
    // Without the right to pass the kernel's maximum (root), the buffer stays at it: a flood of
    // junk then crowds out the peers' own packets sooner.
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(ep->socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size < kReceiveBuffer) {
      weftline_log::info("weftline_transport::quic", "receive buffer below its size (net.core.rmem_max raises it)",
                         {{"bytes", size}, {"wanted", kReceiveBuffer}});
    }
  }
  // Every datagram leaves with "don't fragment" and is never split by this host: a path-MTU
  // probe that the link cannot carry must be lost, not arrive in fragments and pass for a path
  // that large. (An IPv6 socket carrying IPv4 needs both options.)
  {
    int probe = IP_PMTUDISC_PROBE;
    (void)::setsockopt(ep->socket_.native_handle(), SOL_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
    if (bind.address().is_v6()) {
      probe = IPV6_PMTUDISC_PROBE;
      (void)::setsockopt(ep->socket_.native_handle(), SOL_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
    }
  }
  ep->socket_.bind(bind, ec);
  if (ec) return std::unexpected(io_error_from(ec));
  ep->socket_.non_blocking(true, ec);
  if (ec) return std::unexpected(io_error_from(ec));
  // Receive coalesced segments where the kernel offers it; fewer system calls per byte.
  int one = 1;
  (void)::setsockopt(ep->socket_.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof one);
  ep->rx_storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRxSlots * kRxSlotSize);
  asio::co_spawn(
      ep->strand_, [ep]() { return ep->receive_loop(); }, asio::detached);
  if (!ep->server_) {
    // An unconnected UDP socket hears of ICMP errors only when it asks: then a dial to an
    // address where nothing listens, or that nobody holds (a failed neighbour resolution on
    // this host's link, a router's host-unreachable), fails at the first report, not at the
    // handshake's own limit. (An IPv6 socket carrying IPv4 needs both options.)
    bool asked = ::setsockopt(ep->socket_.native_handle(), SOL_IP, IP_RECVERR, &one, sizeof one) == 0;
    if (bind.address().is_v6()) {
      asked = ::setsockopt(ep->socket_.native_handle(), SOL_IPV6, IPV6_RECVERR, &one, sizeof one) == 0 || asked;
    }
    if (asked) {
      asio::co_spawn(
          ep->strand_, [ep]() { return ep->error_loop(); }, asio::detached);
    }
  }
  return ep;
}

std::expected<SocketAddr, IoError> Endpoint::local_addr() const {
  boost::system::error_code ec;
  auto addr = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(io_error_from(ec));
  return addr;
}

asio::awaitable<void> Endpoint::receive_loop() {
  auto self = shared_from_this();
  for (;;) {
    boost::system::error_code ec;
    co_await socket_.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !socket_.is_open()) break;
    drain_socket();
  }
}

void Endpoint::drain_socket() {
  std::array<mmsghdr, kRxSlots> msgs{};
  std::array<iovec, kRxSlots> iovs{};
  std::array<sockaddr_storage, kRxSlots> names{};
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int)) * 2>, kRxSlots> controls{};
  for (int round = 0; round < 8 && socket_.is_open(); ++round) {
    for (std::size_t i = 0; i < kRxSlots; ++i) {
      iovs[i] = {rx_storage_.get() + i * kRxSlotSize, kRxSlotSize};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].data();
      msgs[i].msg_hdr.msg_controllen = controls[i].size();
    }
    const int n = ::recvmmsg(socket_.native_handle(), msgs.data(), kRxSlots, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    // One reading of the clock for the whole call: every datagram of it was there when it
    // returned, and a clock read per packet was a percent of a receiver's time.
    const ngtcp2_tstamp at = steady_now();
    for (int i = 0; i < n; ++i) {
      const auto& hdr = msgs[static_cast<std::size_t>(i)].msg_hdr;
      if (hdr.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
      std::size_t seg = 0;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(cm), sizeof v);
          if (v > 0) seg = static_cast<std::size_t>(v);
        }
      }
      const auto from = from_sockaddr(reinterpret_cast<const sockaddr*>(hdr.msg_name), hdr.msg_namelen);
      const auto* data = rx_storage_.get() + static_cast<std::size_t>(i) * kRxSlotSize;
      std::size_t len = msgs[static_cast<std::size_t>(i)].msg_len;
      if (seg == 0) seg = len;
      while (len > 0 && socket_.is_open()) {
        const std::size_t n1 = std::min(seg, len);
        handle_datagram(data, n1, from, at);
        data += n1;
        len -= n1;
      }
    }
    if (static_cast<std::size_t>(n) < kRxSlots) break;
  }
  flush_dirty();
}

asio::awaitable<void> Endpoint::error_loop() {
  auto self = shared_from_this();
  for (;;) {
    // Wakes only when the socket reports an error, so data never pays for this.
    boost::system::error_code ec;
    co_await socket_.async_wait(asio::ip::udp::socket::wait_error, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !socket_.is_open()) break;
    drain_errors();
  }
}

void Endpoint::drain_errors() {
  // Until the queue is empty (the socket reports errors by edge, so nothing left behind would
  // wake this again); a long queue is taken in turns with the strand's other work.
  constexpr int kPerTurn = 64;
  for (int i = 0; socket_.is_open(); ++i) {
    if (i == kPerTurn) {
      asio::post(strand_, [self = shared_from_this()] { self->drain_errors(); });
      return;
    }
    sockaddr_storage name{};
    std::array<std::uint8_t, 64> payload{};  // the start of our own datagram; not needed
    iovec iov{payload.data(), payload.size()};
    alignas(cmsghdr) std::array<char, 256> control{};
    msghdr msg{};
    msg.msg_name = &name;
    msg.msg_namelen = sizeof name;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    if (::recvmsg(socket_.native_handle(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      const bool v4 = cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR;
      const bool v6 = cm->cmsg_level == SOL_IPV6 && cm->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err ee{};
      std::memcpy(&ee, CMSG_DATA(cm), sizeof ee);
      const bool from_icmp = ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6;
      if (!from_icmp) continue;
      const auto to = from_sockaddr(reinterpret_cast<const sockaddr*>(&name), msg.msg_namelen);
      // A refusal, or a host or network that cannot be reached (from a router, or this host's
      // own failed neighbour resolution of an address on its link), ends a dial to that address.
      if (ee.ee_errno == ECONNREFUSED) {
        ++refusals_seen_;
        end_handshakes(to, "connection refused (ICMP port unreachable)");
      } else if (ee.ee_errno == EHOSTUNREACH || ee.ee_errno == ENETUNREACH) {
        end_handshakes(to, fmt::format("address unreachable: {} (ICMP)", std::strerror(ee.ee_errno)));
      }
    }
  }
}

void Endpoint::end_handshakes(const SocketAddr& to, const std::string& why) {
  // The error names the address our datagram went to. Only dials still in their handshake end:
  // an established connection rides out such an error until its idle limit, as before.
  const auto same = [&to](const SocketAddr& a) {
    if (a.port() != to.port() || a.address().is_v6() != to.address().is_v6()) return false;
    if (a.address().is_v4()) return a.address() == to.address();
    return a.address().to_v6().to_bytes() == to.address().to_v6().to_bytes();
  };
  std::vector<std::shared_ptr<Connection>> ended;
  for (auto& [_, c] : conns_) {
    if (!c->is_server() && c->state() == Connection::State::handshaking && same(c->remote())) ended.push_back(c);
  }
  for (auto& c : ended) {
    // Nothing answers there: no close packet, the attempt simply ends.
    c->close_.source = CloseInfo::Source::error;
    c->close_.error = why;
    c->terminate();
  }
}

void Endpoint::mark_dirty(Connection* c) {
  if (c->marked_dirty) return;
  c->marked_dirty = true;
  dirty_.push_back(c->shared_from_this());
}

void Endpoint::flush_dirty() {
  auto list = std::move(dirty_);
  dirty_.clear();
  for (auto& c : list) {
    c->marked_dirty = false;
    c->write_out();
  }
}

void Endpoint::handle_datagram(const std::uint8_t* data, std::size_t len, const SocketAddr& from, ngtcp2_tstamp at) {
  // The checks before a connection's own cost tens of nanoseconds in all: a datagram that is
  // no packet of a connection here and no plausible first packet of a new one goes before
  // anything costly (an allocation, a key derivation, a system call).
  // An empty datagram is nothing (and the header decoder asserts on one).
  if (len == 0) return;
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server_ && !closed_ && len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE && may_answer(from)) send_version_negotiation(vc, from);
    return;
  }
  if (rv != 0) return;
  const std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = by_cid_.find(key); it != by_cid_.end()) {
    it->second->on_datagram(data, len, from, at);
    return;
  }
  constexpr std::uint8_t kLongHeader = 0x80, kFixedBit = 0x40, kLongTypeMask = 0x30, kInitialType = 0x00;
  const bool long_header = (data[0] & kLongHeader) != 0;
  if (long_header && vc.version == 0) return;  // a version negotiation packet of no dial here
  if (vc.version != 0 && vc.version != NGTCP2_PROTO_VER_V1) {
    if (server_ && !closed_ && len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE && may_answer(from)) send_version_negotiation(vc, from);
    return;
  }
  if (!long_header) {
    // A short-header packet for a connection we do not know: tell its sender the state is gone.
    send_stateless_reset(vc.dcid, vc.dcidlen, len, from);
    return;
  }
  if (!server_ || closed_) return;
  if (auto it = pending_by_dcid_.find(key); it != pending_by_dcid_.end()) {
    auto& p = pending_[it->second];
    if (p.remote == from && p.datagrams.size() < limits().max_datagrams_per_incoming)
      p.datagrams.emplace_back(data, data + len);
    return;
  }
  // Only a client's Initial in a datagram of full size starts an attempt, its fixed bit set (a
  // peer may clear it only once it has this side's transport parameters: ngtcp2 always offers
  // that greasing, so later packets of a connection may well have it clear).
  if ((data[0] & (kFixedBit | kLongTypeMask)) != (kFixedBit | kInitialType) || len < NGTCP2_MAX_UDP_PAYLOAD_SIZE)
    return;
  // Attempts still handshaking are capped: spoofed Initials cannot grow state without bound.
  const auto now = std::chrono::steady_clock::now();
  if (handshaking_ >= limits().max_handshaking) {
    // Attempts that nobody accepted within their lifetime make room first: the oldest come
    // first (ids grow with arrival), so only those are looked at.
    while (!pending_.empty() && now - pending_.begin()->second.arrived >= limits().pending_lifetime)
      drop_pending(pending_.begin()->first);
    if (handshaking_ >= limits().max_handshaking) return;
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  PendingIncoming p;
  p.arrived = now;
  p.id = next_pending_id_++;
  p.dcid = std::string(key);
  p.remote = from;
  p.datagrams.emplace_back(data, data + len);
  pending_by_dcid_[p.dcid] = p.id;
  accept_queue_.push_back(p.id);
  pending_.emplace(p.id, std::move(p));
  ++handshaking_;
  changed_.notify();
}

bool Endpoint::may_answer(const SocketAddr& to) {
  if (answers_.take(to, std::chrono::steady_clock::now())) return true;
  ++answers_withheld_;
  return false;
}

void Endpoint::send_version_negotiation(const ngtcp2_version_cid& vc, const SocketAddr& to) {
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  const auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                      kVersions, 1);
  if (n > 0) send_packets(to, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void Endpoint::send_stateless_reset(const std::uint8_t* dcid, std::size_t dcidlen, std::size_t pktlen,
                                    const SocketAddr& to) {
  // Only for ids of our length, and always shorter than the packet that caused it, so two
  // endpoints cannot keep resetting each other.
  if (dcidlen != kCidLen || pktlen < 43 || !may_answer(to)) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid) != 0)
    return;
  std::uint8_t rand[64];
  const std::size_t randlen = std::min<std::size_t>(sizeof rand, pktlen - 2 - NGTCP2_STATELESS_RESET_TOKENLEN);
  random_bytes(rand, randlen);
  std::uint8_t buf[1 + sizeof rand + NGTCP2_STATELESS_RESET_TOKENLEN];
  const auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rand, randlen);
  if (n > 0) send_packets(to, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

int Endpoint::send_packets(const SocketAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  if (!socket_.is_open()) return EBADF;
  const int fd = socket_.native_handle();
  if (gso_ && len > seg) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto s16 = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
    for (;;) {
      if (::sendmsg(fd, &msg, 0) >= 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return errno;
      if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        gso_ = false;  // no segmentation offload here: fall back to one datagram per packet
        break;
      }
      return errno;
    }
  }
  // One datagram per packet, all in one system call.
  std::array<mmsghdr, kMaxGsoSegments> msgs{};
  std::array<iovec, kMaxGsoSegments> iovs{};
  std::size_t off = 0;
  while (off < len) {
    std::size_t count = 0;
    for (; count < kMaxGsoSegments && off < len; ++count) {
      const std::size_t n = std::min(seg, len - off);
      iovs[count] = {const_cast<std::uint8_t*>(data + off), n};
      msgs[count].msg_hdr = {};
      msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      msgs[count].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      msgs[count].msg_hdr.msg_iov = &iovs[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
      off += n;
    }
    std::size_t done = 0;
    while (done < count) {
      const int r = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(count - done), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno;  // EAGAIN: the rest is retried whole by the caller; duplicates are harmless
      }
      done += static_cast<std::size_t>(r);
    }
  }
  return 0;
}

void Endpoint::wait_writable(const std::shared_ptr<Connection>& c) {
  tx_blocked_.push_back(c);
  if (write_wait_active_ || !socket_.is_open()) return;
  write_wait_active_ = true;
  socket_.async_wait(asio::ip::udp::socket::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->write_wait_active_ = false;
                       auto list = std::move(self->tx_blocked_);
                       self->tx_blocked_.clear();
                       if (ec) return;
                       for (auto& w : list) {
                         if (auto conn = w.lock()) conn->write_out();
                       }
                     });
}

void Endpoint::add_connection(const std::shared_ptr<Connection>& c) { conns_.emplace(c.get(), c); }
void Endpoint::add_cid(const std::string& cid, Connection* c) { by_cid_[cid] = c; }
void Endpoint::remove_cid(const std::string& cid) { by_cid_.erase(cid); }

void Endpoint::remove_connection(Connection* c) {
  conns_.erase(c);
  changed_.notify();
}

void Endpoint::handshake_finished(Connection* c) {
  if (!c->counted_handshaking) return;
  c->counted_handshaking = false;
  if (handshaking_ > 0) --handshaking_;
}

std::optional<std::pair<std::uint64_t, SocketAddr>> Endpoint::next_incoming() {
  while (!accept_queue_.empty()) {
    const auto id = accept_queue_.front();
    accept_queue_.pop_front();
    if (auto it = pending_.find(id); it != pending_.end()) return std::pair{id, it->second.remote};
  }
  return std::nullopt;
}

std::optional<PendingIncoming> Endpoint::take_pending(std::uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  PendingIncoming p = std::move(it->second);
  pending_.erase(it);
  pending_by_dcid_.erase(p.dcid);
  return p;
}

std::expected<std::shared_ptr<Connection>, std::string> Endpoint::accept_pending(PendingIncoming p) {
  // The attempt stays counted as handshaking, now by its connection.
  if (closed_ || !server_) {
    if (handshaking_ > 0) --handshaking_;
    return std::unexpected("endpoint closed");
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, p.datagrams.front().data(), p.datagrams.front().size()) != 0) {
    if (handshaking_ > 0) --handshaking_;
    return std::unexpected("malformed initial packet");
  }
  auto conn = std::make_shared<Connection>(shared_from_this(), true);
  conn->counted_handshaking = true;
  add_connection(conn);
  if (auto r = conn->init_server(*server_, hd, p.remote); !r) {
    conn->close_.source = CloseInfo::Source::error;
    conn->close_.error = r.error();
    conn->terminate();
    return std::unexpected(r.error());
  }
  for (const auto& d : p.datagrams) {
    conn->on_datagram(d.data(), d.size(), p.remote);
    if (!conn->alive()) break;
  }
  flush_dirty();
  return conn;
}

void Endpoint::refuse_pending(std::uint64_t id) {
  auto p = take_pending(id);
  if (!p) return;
  if (handshaking_ > 0) --handshaking_;
  // The refusal is an answer too: a flood of Initials gets as many as its budget allows.
  if (!may_answer(p->remote)) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, p->datagrams.front().data(), p->datagrams.front().size()) != 0) return;
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  const auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                      NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) send_packets(p->remote, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void Endpoint::drop_pending(std::uint64_t id) {
  if (take_pending(id) && handshaking_ > 0) --handshaking_;
}

void Endpoint::close_all() {
  closed_ = true;
  while (!pending_.empty()) drop_pending(pending_.begin()->first);
  accept_queue_.clear();
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [_, c] : conns_) all.push_back(c);
  for (auto& c : all) c->close_application(0, "");
  changed_.notify();
}

EndpointOwner::~EndpointOwner() {
  if (!ep_) return;
  auto ep = std::move(ep_);
  auto& strand = ep->strand();
  asio::post(strand, [ep = std::move(ep)] { ep->shutdown(); });
}

void Endpoint::shutdown() {
  closed_ = true;
  while (!pending_.empty()) drop_pending(pending_.begin()->first);
  accept_queue_.clear();
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [_, c] : conns_) all.push_back(c);
  for (auto& c : all) c->terminate();
  conns_.clear();
  by_cid_.clear();
  dirty_.clear();
  tx_blocked_.clear();
  boost::system::error_code ignored;
  socket_.close(ignored);
  changed_.notify();
}

}  // namespace weftline_transport::quic::detail
