// A QUIC client driven by hand over a plain UDP socket with the transport's own key handling: it
// sends its first flight to a listener, takes the answer and stops there, so that the listener
// holds a half-open handshake with this client's Handshake key until its handshake deadline.
// Its secrets are read from GnuTLS's key log: the test knows what it holds.
#pragma once

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/endpoint.hpp"
#include "quic/packet_protection.hpp"
#include "quic/tls.hpp"
#include "weftline_transport/quic.hpp"

namespace weftline_transport::quic::testing {

// Hands the listener's next `n` connection attempts to `accept_stream` (which answers them and
// waits for their handshake), on `executor`; the listener must outlive them.
inline void accept_attempts(const boost::asio::any_io_executor& executor, QuicListener& listener, std::size_t n) {
  auto* l = &listener;
  boost::asio::co_spawn(
      executor,
      [l, n, executor]() -> boost::asio::awaitable<void> {
        for (std::size_t i = 0; i < n; ++i) {
          auto incoming = co_await l->accept();
          if (!incoming) co_return;
          boost::asio::co_spawn(
              executor,
              [](Incoming in) -> boost::asio::awaitable<void> {
                (void)co_await accept_stream(std::move(in));
              }(std::move(*incoming)),
              boost::asio::detached);
        }
      },
      boost::asio::detached);
}

class HalfOpenClient {
 public:
  // Null when the listener's answer did not come within `limit`.
  static std::unique_ptr<HalfOpenClient> start(const SocketAddr& listener,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto c = std::unique_ptr<HalfOpenClient>(new HalfOpenClient());
    if (!c->init(listener) || !c->send_all() || !c->await_handshake_secret(limit)) return nullptr;
    return c;
  }

  ~HalfOpenClient() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (fd_ >= 0) ::close(fd_);
  }

  ngtcp2_conn* conn_for_testing() const { return conn_; }

  // The secret this client's Handshake packets are sealed with (and the listener opens them with).
  const std::vector<std::uint8_t>& client_handshake_secret() const { return client_handshake_secret_; }

 private:
  HalfOpenClient() = default;

  static ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    cid->datalen = cidlen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<HalfOpenClient*>(ref->user_data)->conn_;
  }
  static int keylog(gnutls_session_t s, const char* label, const gnutls_datum_t* secret) {
    auto* self =
        static_cast<HalfOpenClient*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s))->user_data);
    if (std::strcmp(label, "CLIENT_HANDSHAKE_TRAFFIC_SECRET") == 0)
      self->client_handshake_secret_.assign(secret->data, secret->data + secret->size);
    return 0;
  }

  bool init(const SocketAddr& listener) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    std::memcpy(&remote_, listener.data(), listener.size());
    remote_len_ = static_cast<socklen_t>(listener.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote_), remote_len_) != 0) return false;
    local_len_ = sizeof local_;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_) != 0) return false;

    auto cred = detail::make_client_credentials();
    if (!cred) return false;
    credentials_ = *cred;
    if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) < 0) return false;
    ref_.get_conn = get_conn;
    ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &ref_);
    if (gnutls_priority_set_direct(tls_, detail::kTlsPriority, nullptr) < 0) return false;
    if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return false;
    detail::packet_protection::watch_secrets(tls_);
    gnutls_session_set_keylog_function(tls_, keylog);
    if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_.get()) < 0) return false;
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                        static_cast<unsigned>(kAlpn.size())};
    if (gnutls_alpn_set_protocols(tls_, &alpn, 1, 0) < 0) return false;
    if (gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, kServerName.data(), kServerName.size()) < 0) return false;

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    detail::packet_protection::set_callbacks(cb);
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = new_cid;
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = scid.datalen = detail::kCidLen;
    rand(dcid.data, dcid.datalen, nullptr);
    rand(scid.data, scid.datalen, nullptr);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 1;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 20;
    const ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), local_len_},
                           {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_},
                           nullptr};
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               this) != 0)
      return false;
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return true;
  }

  bool send_all() {
    std::uint8_t buf[1500];
    for (;;) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      const auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, nullptr, buf, sizeof buf, now());
      if (n < 0) return false;
      if (n == 0) return true;
      if (::send(fd_, buf, static_cast<std::size_t>(n), 0) != n) return false;
    }
  }

  // Reads the listener's answer until this client has its Handshake secret; sends nothing more.
  bool await_handshake_secret(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t buf[65536];
    while (client_handshake_secret_.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      const ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), local_len_},
                             {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_},
                             nullptr};
      (void)ngtcp2_conn_read_pkt(conn_, &path, nullptr, buf, static_cast<std::size_t>(n), now());
    }
    return true;
  }

  int fd_ = -1;
  sockaddr_storage local_{}, remote_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  detail::CertificateCredentials credentials_;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  std::vector<std::uint8_t> client_handshake_secret_;
};

}  // namespace weftline_transport::quic::testing
