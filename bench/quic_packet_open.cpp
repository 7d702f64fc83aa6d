// What opening one received QUIC packet costs, on a listener that holds no half-open handshake
// and on one that holds 256 (its limit): clients that sent their first flight, took the answer and
// went quiet, so the listener keeps their Handshake keys until its deadline. Rounds interleave
// the two in one run, each measuring:
//   initial     the decrypt callback on a GnuTLS AES-128-GCM context (Initial packets, and
//               everything not on the vector path), 1,200-byte packets that open
//   junk        the same context, packets with one bit flipped (refused)
//   1rtt        the decrypt callback on a 1-RTT context of the vector path (made by the key
//               update of a real connection), 1,420-byte packets that open
// Printed per case and state: ns per packet, median (min-max) over the rounds, and the ratio of
// the medians with 256 half-open handshakes to those with none.
//
// Build with the bench preset:
//   cmake --preset bench && cmake --build --preset bench --target bench_quic_packet_open
//   build/bench/bench/bench_quic_packet_open
// Environment:
//   QUILLMAR_BENCH_ROUNDS   rounds (default 5)
//   QUILLMAR_BENCH_PACKETS  packets per case and round (default 200000)
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "half_open_client.hpp"
#include "quic/aes_gcm.hpp"
#include "quic/endpoint.hpp"
#include "quic/packet_protection.hpp"
#include "weftline_transport/quic.hpp"

namespace {

namespace asio = boost::asio;
namespace q = weftline_transport::quic;
namespace pp = q::detail::packet_protection;

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Packet {
  std::vector<std::uint8_t> sealed, aad, nonce;
};

Packet make_packet(std::mt19937& rng, const std::uint8_t* key, std::size_t len) {
  Packet p;
  p.aad.resize(25);
  p.nonce.resize(12);
  std::vector<std::uint8_t> plain(len);
  for (auto* v : {&p.aad, &p.nonce, &plain})
    for (auto& b : *v) b = static_cast<std::uint8_t>(rng());
  gnutls_aead_cipher_hd_t h = nullptr;
  gnutls_datum_t k{const_cast<std::uint8_t*>(key), 16};
  if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k) != 0) std::abort();
  p.sealed.resize(len + 16);
  std::size_t n = p.sealed.size();
  if (gnutls_aead_cipher_encrypt(h, p.nonce.data(), 12, p.aad.data(), p.aad.size(), 16, plain.data(), len,
                                 p.sealed.data(), &n) != 0)
    std::abort();
  gnutls_aead_cipher_deinit(h);
  return p;
}

// ns per packet of `packets` opens; aborts if an open's result is not `expect`.
double time_opens(const ngtcp2_callbacks& cb, const ngtcp2_crypto_aead& aead, const ngtcp2_crypto_aead_ctx& ctx,
                  const Packet& p, std::size_t packets, bool expect) {
  std::vector<std::uint8_t> out(p.sealed.size());
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < packets; ++i) {
    const int rv = cb.decrypt(out.data(), &aead, &ctx, p.sealed.data(), p.sealed.size(), p.nonce.data(), 12,
                              p.aad.data(), p.aad.size());
    if ((rv == 0) != expect) std::abort();
  }
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / static_cast<double>(packets);
}

struct Summary {
  std::vector<double> values;
  double median() {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
};

std::optional<q::QuicListener> bind(asio::thread_pool& pool) {
  auto l = q::QuicListener::bind(pool.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  if (!l) return std::nullopt;
  return std::move(*l);
}

}  // namespace

int main() {
  const std::size_t rounds = env_or("QUILLMAR_BENCH_ROUNDS", 5);
  const std::size_t packets = env_or("QUILLMAR_BENCH_PACKETS", 200'000);
  if (!q::detail::AesGcm128::available()) std::printf("no VAES/VPCLMULQDQ here: 1rtt is GnuTLS's as well\n");
  // The half-open handshakes must outlive their round.
  q::detail::limits().pending_lifetime = std::chrono::minutes(30);
  asio::thread_pool pool(2);

  ngtcp2_callbacks cb{};
  pp::set_callbacks(cb);
  std::mt19937 rng(1);

  // A GnuTLS context, as ngtcp2 makes for Initial packets.
  std::uint8_t key[16];
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  ngtcp2_crypto_aead aead{reinterpret_cast<void*>(static_cast<std::intptr_t>(GNUTLS_CIPHER_AES_128_GCM)), 16};
  ngtcp2_crypto_aead_ctx gnutls_ctx{};
  if (ngtcp2_crypto_aead_ctx_decrypt_init(&gnutls_ctx, &aead, key, 12) != 0) return 1;
  const Packet initial = make_packet(rng, key, 1200);
  Packet junk = initial;
  junk.sealed[100] ^= 0x10;

  // A 1-RTT context of the vector path: a real client's (its Handshake keys set its suite), made
  // by its key update from random current secrets, with the key they give.
  ngtcp2_crypto_aead_ctx rx_ctx{}, tx_ctx{};
  Packet one_rtt;
  {
    auto l = bind(pool);
    if (l) q::testing::accept_attempts(pool.get_executor(), *l, 1);
    auto owner = l ? q::testing::HalfOpenClient::start(*l->local_addr()) : nullptr;
    if (!owner) {
      std::fprintf(stderr, "no handshake with a listener\n");
      return 1;
    }
    std::uint8_t current_rx[32], current_tx[32], rx_secret[32], tx_secret[32], rx_iv[12], tx_iv[12];
    for (auto* s : {current_rx, current_tx})
      for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(rng());
    if (cb.update_key(owner->conn_for_testing(), rx_secret, tx_secret, &rx_ctx, rx_iv, &tx_ctx, tx_iv, current_rx,
                      current_tx, 32, nullptr) != 0)
      return 1;
    ngtcp2_crypto_md md;
    ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(static_cast<std::intptr_t>(GNUTLS_DIG_SHA256)));
    pp::PacketKeys rx_keys;
    if (!pp::derive_v1(md, rx_secret, 32, rx_keys)) return 1;
    one_rtt = make_packet(rng, rx_keys.key, 1420);
  }

  const char* cases[] = {"initial", "junk", "1rtt"};
  Summary results[3][2];
  double setup_seconds = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (int state = 0; state < 2; ++state) {
      // A listener of its own each time: one with none, or one with its limit of half-open
      // handshakes (gone with it at the end of the state).
      auto l = bind(pool);
      if (!l) return 1;
      q::testing::accept_attempts(pool.get_executor(), *l, q::detail::limits().max_handshaking);
      std::vector<std::unique_ptr<q::testing::HalfOpenClient>> half_open;
      const auto setup = std::chrono::steady_clock::now();
      for (std::size_t i = 0; state == 1 && i < q::detail::limits().max_handshaking; ++i) {
        auto c = q::testing::HalfOpenClient::start(*l->local_addr());
        if (!c) {
          std::fprintf(stderr, "half-open handshake %zu failed\n", i);
          return 1;
        }
        half_open.push_back(std::move(c));
      }
      if (state == 1) setup_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - setup).count();
      results[0][state].values.push_back(time_opens(cb, aead, gnutls_ctx, initial, packets, true));
      results[1][state].values.push_back(time_opens(cb, aead, gnutls_ctx, junk, packets, false));
      results[2][state].values.push_back(time_opens(cb, aead, rx_ctx, one_rtt, packets, true));
    }
  }

  std::printf("%zu rounds of %zu packets per case; %.2f s per 256 half-open handshakes\n", rounds, packets,
              setup_seconds / static_cast<double>(rounds));
  std::printf("%-8s %28s %28s %8s\n", "case", "none: ns/packet", "256 half-open: ns/packet", "ratio");
  for (int c = 0; c < 3; ++c) {
    auto& a = results[c][0];
    auto& b = results[c][1];
    const double ma = a.median(), mb = b.median();
    char sa[64], sb[64];
    std::snprintf(sa, sizeof sa, "%.0f (%.0f-%.0f)", ma, a.values.front(), a.values.back());
    std::snprintf(sb, sizeof sb, "%.0f (%.0f-%.0f)", mb, b.values.front(), b.values.back());
    std::printf("%-8s %28s %28s %8.3f\n", cases[c], sa, sb, mb / ma);
  }

  cb.delete_crypto_aead_ctx(nullptr, &rx_ctx, nullptr);
  cb.delete_crypto_aead_ctx(nullptr, &tx_ctx, nullptr);
  ngtcp2_crypto_aead_ctx_free(&gnutls_ctx);
  pool.join();
  return 0;
}
