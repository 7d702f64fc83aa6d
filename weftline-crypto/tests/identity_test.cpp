#include "weftline_crypto/identity.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "weftline_crypto/derive.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_crypto/labels.hpp"

namespace {

using namespace weftline_crypto;
using test_util::hex;
using test_util::seq;

// Fixed values: a change of label, byte order or encoding changes one of them. They were checked
// against an independent BLAKE2s/X25519 implementation.
TEST(Identity, FixedValues) {
  const auto priv = seq(1);
  const auto pair = identity::StaticKeypair::from_private(priv);
  EXPECT_EQ(hex(pair.public_key()), "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  EXPECT_EQ(identity::peer_id(pair.public_key()), "xkmtpmpmy73a7gmitl5pojwgiwnnqauu");
  EXPECT_EQ(identity::fingerprint(pair.public_key()), "9d6256e49472410f8a77b0fa14734b31");
  EXPECT_EQ(pair.fingerprint(), "9d6256e49472410f8a77b0fa14734b31");

  EXPECT_EQ(derive::sas(seq(0x10), seq(0x30), seq(0x50)), "865971");
  EXPECT_EQ(derive::sas(seq(0x10), seq(0x30), seq(151)), "007451");   // leading zeros kept
  EXPECT_NE(derive::sas(seq(0x30), seq(0x10), seq(0x50)), "865971");  // the order matters

  const auto nonce = seq(0x70);
  const auto commitment = hash::blake2s({hash::as_bytes(labels::sas_commitment), nonce});
  EXPECT_EQ(hex(commitment), "bd2344590f36ba8c276b3532e3bbe05ec55cc48e02279ca87306a3140b57c267");
  EXPECT_TRUE(derive::verify_sas_commit(commitment, nonce));

  const auto cap = seq<16>(0xd0);
  const auto cap_key = hash::blake2s_mac(cap, {hash::as_bytes(labels::pairing_proof)});
  EXPECT_EQ(hex(*cap_key), "97e0d719e40253713ce5e161b81a37bbcde64b1ece4a552ad28c62fefbbac5bc");
  const auto key = seq(0x90), hh = seq(0xb0);
  const auto proof = test_util::unhex("cb8428098b1d283675e7d7cf53160215723ac92c4ed2fb7b142b605ab2cebd6e");
  EXPECT_TRUE(derive::verify_cap_proof(key, hh, std::span<const std::uint8_t, 32>(proof)));
  // The makers give the same fixed values.
  EXPECT_EQ(derive::sas_commitment(nonce), commitment);
  EXPECT_EQ(derive::capability_key(cap), *cap_key);
  EXPECT_TRUE(std::ranges::equal(derive::capability_proof(key, hh), proof));

  EXPECT_EQ(*derive::discovery_tag(key, 494000), "mjjkk3efgdyhlmgw");
  EXPECT_EQ(hex(*derive::rendezvous_id_for_major(cap, 1)),
            "fcfaf4f3c3eeaba69040d28399afbff6689ca91c60137036ef22706a59469897");
  EXPECT_EQ(hex(*derive::rendezvous_id_for_major(cap, 10)),
            "ea7eea4ca4b394484c436102c36021a512a82eafb217321e7346650e98f383c3");
}

TEST(Identity, EncodingsUseOnlyTheirAlphabets) {
  for (std::uint8_t s : {std::uint8_t{0}, std::uint8_t{17}, std::uint8_t{200}, std::uint8_t{255}}) {
    const auto pk = seq(s);
    const auto id = identity::peer_id(pk);
    const auto fp = identity::fingerprint(pk);
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(fp.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << id;
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
  }
}

TEST(Identity, ClampingOnlyAffectsTheDerivationNotTheStoredKey) {
  auto priv = seq(0x41);
  priv[0] |= 7;
  priv[31] = 0xff;  // highest bit set, cleared by clamping
  auto clamped = priv;
  clamped[0] &= 248;
  clamped[31] = (clamped[31] & 127) | 64;
  const auto a = identity::StaticKeypair::from_private(priv);
  const auto b = identity::StaticKeypair::from_private(clamped);
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_TRUE(std::ranges::equal(a.private_key().bytes(), priv));
}

TEST(Derive, CommitmentAndProofFailOnAnySingleBit) {
  const auto nonce = seq(0x70);
  const auto commitment = hash::blake2s({hash::as_bytes(labels::sas_commitment), nonce});
  const auto key = seq(0x90), hh = seq(0xb0);
  const auto proof = *hash::blake2s_mac(key, {hash::as_bytes(labels::capability_proof), hh});
  ASSERT_TRUE(derive::verify_cap_proof(key, hh, proof));
  for (std::size_t bit : {0, 7, 100, 255}) {
    auto n = nonce, c = commitment, p = proof, h = hh;
    n[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    c[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    p[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    h[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(derive::verify_sas_commit(commitment, n)) << bit;
    EXPECT_FALSE(derive::verify_sas_commit(c, nonce)) << bit;
    EXPECT_FALSE(derive::verify_cap_proof(key, hh, p)) << bit;
    EXPECT_FALSE(derive::verify_cap_proof(key, h, proof)) << bit;
  }
}

TEST(Derive, DiscoveryTagIsStablePerHourAndChangesEachHour) {
  const auto secret = seq(3);
  const auto t = *derive::discovery_tag(secret, 500000);
  EXPECT_EQ(t.size(), 16u);
  EXPECT_EQ(t, *derive::discovery_tag(secret, 500000));
  EXPECT_NE(t, *derive::discovery_tag(secret, 500001));
  EXPECT_NE(t, *derive::discovery_tag(seq(4), 500000));
}

TEST(Labels, RendezvousLabelLengthFollowsTheMajor) {
  EXPECT_EQ(labels::rendezvous_prefix.size() + 1 + labels::rendezvous_suffix.size(), 28u);
  EXPECT_EQ(labels::rendezvous_prefix.size() + 2 + labels::rendezvous_suffix.size(), 29u);
}

}  // namespace
