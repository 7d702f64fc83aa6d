#include "weftline_protocol/chunk_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace weftline_protocol::chunk_pool;

}  // namespace

// A buffer given back is taken again as it is, at any length up to its capacity; one that is
// too small or too large, or one over the number kept, is freed, and release frees them all.
TEST(ChunkPool, BuffersGivenBackAreTakenAgainAsTheyAre) {
  release();
  auto a = take(2 * kMinSize);
  ASSERT_EQ(a.size(), 2 * kMinSize);
  std::fill(a.begin(), a.end(), 7);
  const auto* storage = a.data();
  give(std::move(a));
  EXPECT_EQ(kept(), 1u);

  auto shorter = take(2 * kMinSize - 10);
  EXPECT_EQ(shorter.data(), storage);
  EXPECT_EQ(shorter.size(), 2 * kMinSize - 10);
  EXPECT_EQ(shorter.front(), 7);
  give(std::move(shorter));  // kept at its whole capacity again
  auto whole = take(2 * kMinSize);
  EXPECT_EQ(whole.data(), storage);
  EXPECT_EQ(whole.front(), 7);
  give(std::move(whole));

  auto larger = take(3 * kMinSize);  // no kept buffer holds it: a fresh one
  EXPECT_NE(larger.data(), storage);
  EXPECT_EQ(larger.size(), 3 * kMinSize);
  EXPECT_EQ(kept(), 1u);

  give(std::vector<std::uint8_t>(kMinSize - 1));
  give(std::vector<std::uint8_t>(kMaxSize + 1));
  EXPECT_EQ(kept(), 1u);
  for (std::size_t i = 0; i < kMaxKept + 3; ++i) give(std::vector<std::uint8_t>(kMinSize));
  EXPECT_EQ(kept(), kMaxKept);
  release();
  EXPECT_EQ(kept(), 0u);
}
