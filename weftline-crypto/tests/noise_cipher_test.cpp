// The cipher state keeps one keyed context for its whole life: a forged message, a message
// opened in place and a move must each leave it (or its successor) working correctly.
#include <gtest/gtest.h>

#include <algorithm>

#include "noise_core.hpp"

namespace {

using namespace weftline_crypto::noise::core;

TEST(NoiseCipherState, ForgeriesFailCleanlyAndTheContextStaysUsable) {
  Key key{};
  key.fill(0x5a);
  CipherState seal, open;
  seal.initialize_key(key);
  open.initialize_key(key);
  const std::vector<std::uint8_t> ad{1, 2, 3};
  std::vector<std::uint8_t> msg(1000);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7);

  // Sealed in place.
  std::vector<std::uint8_t> wire(msg);
  wire.resize(msg.size() + tag_len);
  ASSERT_TRUE(seal.encrypt(ad, wire.data(), msg.size(), wire.data()));
  EXPECT_EQ(seal.nonce(), 1u);

  struct Forgery {
    const char* name;
    std::vector<std::uint8_t> ad;
    std::size_t flip;  // byte of the record to change, or none
  };
  for (const Forgery& f : {Forgery{"text bit", ad, 10}, Forgery{"tag bit", ad, wire.size() - 1},
                           Forgery{"other associated data", {1, 2, 4}, wire.size()}}) {
    SCOPED_TRACE(f.name);
    auto forged = wire;
    if (f.flip < forged.size()) forged[f.flip] ^= 0x01;
    std::vector<std::uint8_t> out(msg.size(), 0x55);
    EXPECT_FALSE(open.decrypt(f.ad, forged.data(), forged.size(), out.data()));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; })) << "unauthenticated text kept";
    EXPECT_EQ(open.nonce(), 0u);
  }

  // The genuine record still opens on the same context, in place.
  ASSERT_TRUE(open.decrypt(ad, wire.data(), wire.size(), wire.data()));
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), wire.begin()));
  EXPECT_EQ(open.nonce(), 1u);

  // An empty message is its tag alone; a moved state carries its key and nonce on, and the
  // state it left refuses to work rather than pass text through.
  CipherState moved = std::move(seal);
  std::array<std::uint8_t, tag_len> tag{};
  EXPECT_FALSE(seal.encrypt(ad, nullptr, 0, tag.data()));
  ASSERT_TRUE(moved.encrypt(ad, nullptr, 0, tag.data()));
  EXPECT_TRUE(open.decrypt(ad, tag.data(), tag.size(), nullptr));
  EXPECT_EQ(open.nonce(), 2u);
}

}  // namespace
