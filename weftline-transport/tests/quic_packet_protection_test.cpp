#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "half_open_client.hpp"
#include "quic/aes_gcm.hpp"
#include "quic/packet_protection.hpp"
#include "quic_test_support.hpp"

namespace weftline_transport::quic::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace pp = detail::packet_protection;

Bytes hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

ngtcp2_crypto_md sha256() {
  ngtcp2_crypto_md md;
  ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(static_cast<std::intptr_t>(GNUTLS_DIG_SHA256)));
  return md;
}

// The published QUIC v1 Initial keys of both sides, from their secrets.
TEST(PacketProtection, DerivesThePublishedPacketKeys) {
  struct Case {
    const char *secret, *key, *iv, *hp;
  };
  const Case cases[] = {
      {"c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea", "1f369613dd76d5467730efcbe3b1a22d",
       "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
      {"3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b", "cf3a5331653c364c88f0f379b6067e37",
       "0ac1493ca1905853b0bba03e", "c206b8d9b9f0f37644430b490eeaa314"},
  };
  for (const auto& c : cases) {
    const Bytes secret = hex(c.secret);
    pp::PacketKeys keys;
    ASSERT_TRUE(pp::derive_v1(sha256(), secret.data(), secret.size(), keys));
    EXPECT_EQ(Bytes(keys.key, keys.key + 16), hex(c.key));
    EXPECT_EQ(Bytes(keys.iv, keys.iv + 12), hex(c.iv));
    EXPECT_EQ(Bytes(keys.hp, keys.hp + 16), hex(c.hp));
  }
}

// The server's Initial keys for a client's first destination connection id.
void server_initial_keys(const Bytes& dcid, pp::PacketKeys& out) {
  static const std::uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                       0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  const auto md = sha256();
  std::uint8_t initial[32], server[32];
  ASSERT_EQ(ngtcp2_crypto_hkdf_extract(initial, &md, dcid.data(), dcid.size(), kSalt, sizeof kSalt), 0);
  static const char kLabel[] = "server in";
  ASSERT_EQ(ngtcp2_crypto_hkdf_expand_label(server, sizeof server, &md, initial, sizeof initial,
                                            reinterpret_cast<const std::uint8_t*>(kLabel), sizeof kLabel - 1),
            0);
  ASSERT_TRUE(pp::derive_v1(md, server, sizeof server, out));
}

// A server Initial packet to the client whose first datagram is `client_initial`: masked and
// numbered with that connection's Initial keys (which its connection ids give anyone), its
// payload a CONNECTION_CLOSE sealed with `key` instead of the Initial key.
Bytes forged_initial(const Bytes& client_initial, const std::uint8_t* key) {
  // Long header: flags, version, then each connection id with its length.
  const std::size_t dcid_len = client_initial.at(5);
  const Bytes dcid(client_initial.begin() + 6, client_initial.begin() + 6 + static_cast<std::ptrdiff_t>(dcid_len));
  const std::size_t scid_at = 6 + dcid_len;
  const Bytes scid(client_initial.begin() + static_cast<std::ptrdiff_t>(scid_at + 1),
                   client_initial.begin() + static_cast<std::ptrdiff_t>(scid_at + 1 + client_initial.at(scid_at)));
  pp::PacketKeys initial;
  server_initial_keys(dcid, initial);

  Bytes payload(64, 0);  // CONNECTION_CLOSE (INTERNAL_ERROR, no frame type, no reason), then padding
  payload[0] = 0x1c;
  payload[1] = 0x01;
  constexpr std::size_t kPnLen = 2;
  Bytes pkt = {0xc0 | (kPnLen - 1), 0, 0, 0, 1, static_cast<std::uint8_t>(scid.size())};
  pkt.insert(pkt.end(), scid.begin(), scid.end());  // to the client's id
  pkt.push_back(8);
  for (int i = 0; i < 8; ++i) pkt.push_back(static_cast<std::uint8_t>(0xa0 + i));
  pkt.push_back(0);  // no token
  const std::size_t length = kPnLen + payload.size() + detail::AesGcm128::kTagSize;
  pkt.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  pkt.push_back(static_cast<std::uint8_t>(length & 0xff));
  const std::size_t pn_at = pkt.size();
  pkt.push_back(0);  // packet number 0: the nonce is the IV itself
  pkt.push_back(0);

  const Bytes aad = pkt;
  pkt.resize(pkt.size() + payload.size() + detail::AesGcm128::kTagSize);
  detail::AesGcm128(key).seal(pkt.data() + aad.size(), payload.data(), payload.size(), initial.iv, aad.data(),
                              aad.size());
  std::uint8_t mask[16];
  detail::Aes128(initial.hp).encrypt(mask, pkt.data() + pn_at + 4);
  pkt[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < kPnLen; ++i) pkt[pn_at + i] ^= mask[1 + i];
  return pkt;
}

// A relay between a client and the listener that, before it passes on the client's first
// datagram, sends the client `forge(first datagram)` from the listener's side.
template <typename Forge>
asio::awaitable<void> relay(std::shared_ptr<asio::ip::udp::socket> socket, SocketAddr server, Forge forge) {
  auto& sock = *socket;
  std::vector<std::uint8_t> buf(65536);
  SocketAddr client, from;
  bool first = true;
  for (;;) {
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !sock.is_open()) co_return;
    if (ec) continue;
    if (from == server) {
      co_await sock.async_send_to(asio::buffer(buf.data(), n), client, asio::as_tuple(asio::use_awaitable));
      continue;
    }
    client = from;
    if (first) {
      first = false;
      const Bytes forged = forge(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
      co_await sock.async_send_to(asio::buffer(forged), client, asio::as_tuple(asio::use_awaitable));
    }
    co_await sock.async_send_to(asio::buffer(buf.data(), n), server, asio::as_tuple(asio::use_awaitable));
  }
}

// Someone holding a half-open handshake at the listener knows its own Handshake key. A packet
// sealed with that key, but masked and numbered as the Initial of another client's handshake,
// reaches that client before the listener's answer: it is refused, and the client's handshake
// completes.
TEST(PacketProtection, APacketSealedWithAnotherConnectionsKeyIsRefused) {
  if (!detail::AesGcm128::available()) GTEST_SKIP() << "this processor has no VAES and VPCLMULQDQ";
  run_on_pool([]() -> asio::awaitable<void> {
    auto listener = co_await bind_loopback();
    CO_ASSERT(listener);
    const auto server = *listener->local_addr();

    accept_attempts(co_await asio::this_coro::executor, *listener, 1);
    auto attacker = HalfOpenClient::start(server);
    CO_ASSERT(attacker);
    pp::PacketKeys attacker_keys;
    CO_ASSERT(pp::derive_v1(sha256(), attacker->client_handshake_secret().data(),
                            attacker->client_handshake_secret().size(), attacker_keys));

    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto sock = std::make_shared<asio::ip::udp::socket>(strand, kLoopbackAny);
    const auto relay_addr = sock->local_endpoint();
    const Bytes key(attacker_keys.key, attacker_keys.key + 16);
    asio::co_spawn(strand, relay(sock, server, [key](const Bytes& first) { return forged_initial(first, key.data()); }),
                   asio::detached);
    struct Closer {
      std::shared_ptr<asio::ip::udp::socket> sock;
      ~Closer() {
        auto s = sock;
        asio::post(s->get_executor(), [s] { s->close(); });
      }
    } closer{sock};

    auto* l = &*listener;
    auto accept = [l]() -> asio::awaitable<std::expected<QuicStream, TransportError>> {
      auto incoming = co_await l->accept();
      if (!incoming) co_return std::unexpected(TransportError::connection("listener closed"));
      co_return co_await accept_stream(std::move(*incoming));
    };
    auto dial = [relay_addr]() -> asio::awaitable<std::expected<QuicStream, TransportError>> {
      auto s = co_await connect(relay_addr);
      if (s && !co_await write_all(*s, bytes_of("\x02")))
        co_return std::unexpected(TransportError::connection("write"));
      co_return s;
    };
    auto [accepted, dialed] = co_await (accept() && dial());
    EXPECT_TRUE(dialed) << dialed.error().display();
    EXPECT_TRUE(accepted) << accepted.error().display();
  });
}

}  // namespace
}  // namespace weftline_transport::quic::testing
