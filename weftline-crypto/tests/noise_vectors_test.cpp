// The Noise core against the public cacophony vectors: every handshake message, the handshake
// hash and every transport message must come out byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "noise_core.hpp"
#include "test_util.hpp"
#include "weftline_crypto/identity.hpp"

namespace {

using namespace weftline_crypto::noise::core;
using test_util::hex;
using test_util::unhex;

Key key(const nlohmann::json& v) {
  Key k{};
  const auto b = unhex(v.get<std::string>());
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(NoiseCore, ReproducesPublicVectors) {
  const auto doc = nlohmann::json::parse(test_util::read_vector_file("noise-xx-ik-25519-chachapoly-blake2s.json"));
  int seen = 0;
  for (const auto& v : doc["vectors"]) {
    const std::string name = v["protocol_name"];
    SCOPED_TRACE(name);
    const Pattern pattern = name == "Noise_XX_25519_ChaChaPoly_BLAKE2s" ? Pattern::XX : Pattern::IK;
    ASSERT_EQ(protocol_name(pattern), name);
    const auto init_prologue = unhex(v["init_prologue"].get<std::string>());
    const auto resp_prologue = unhex(v["resp_prologue"].get<std::string>());
    const Key init_static = key(v["init_static"]), resp_static = key(v["resp_static"]);

    Config ic{pattern, true, init_prologue, init_static, std::nullopt, key(v["init_ephemeral"])};
    if (v.contains("init_remote_static")) ic.remote_static = key(v["init_remote_static"]);
    Config rc{pattern, false, resp_prologue, resp_static, std::nullopt, key(v["resp_ephemeral"])};
    auto init = HandshakeState::create(ic);
    auto resp = HandshakeState::create(rc);
    ASSERT_TRUE(init && resp);

    const auto& messages = v["messages"];
    std::size_t i = 0;
    for (; !init->complete(); ++i) {
      auto& writer = i % 2 == 0 ? *init : *resp;
      auto& reader = i % 2 == 0 ? *resp : *init;
      const auto payload = unhex(messages[i]["payload"].get<std::string>());
      std::vector<std::uint8_t> msg, got;
      ASSERT_TRUE(writer.write_message(payload, msg)) << i;
      EXPECT_EQ(hex(msg), messages[i]["ciphertext"].get<std::string>()) << "handshake message " << i;
      ASSERT_TRUE(reader.read_message(msg, got)) << i;
      EXPECT_EQ(got, payload) << i;
    }
    ASSERT_TRUE(resp->complete());
    EXPECT_EQ(hex(init->handshake_hash()), v["handshake_hash"].get<std::string>());
    EXPECT_EQ(hex(resp->handshake_hash()), v["handshake_hash"].get<std::string>());
    EXPECT_EQ(*init->remote_static(), weftline_crypto::identity::public_from_private(resp_static));
    EXPECT_EQ(*resp->remote_static(), weftline_crypto::identity::public_from_private(init_static));

    auto [i_send, i_recv] = init->split();
    auto [r_recv, r_send] = resp->split();
    for (; i < messages.size(); ++i) {
      auto& sender = i % 2 == 0 ? i_send : r_send;
      auto& receiver = i % 2 == 0 ? r_recv : i_recv;
      const auto payload = unhex(messages[i]["payload"].get<std::string>());
      std::vector<std::uint8_t> ct(payload.size() + tag_len), pt(payload.size());
      ASSERT_TRUE(sender.encrypt({}, payload.data(), payload.size(), ct.data()));
      EXPECT_EQ(hex(ct), messages[i]["ciphertext"].get<std::string>()) << "transport message " << i;
      ASSERT_TRUE(receiver.decrypt({}, ct.data(), ct.size(), pt.data()));
      EXPECT_EQ(pt, payload);
    }
    ++seen;
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
