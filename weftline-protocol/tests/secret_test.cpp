#include "weftline_protocol/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "alloc_watch.hpp"

namespace secret_test {

using namespace weftline_protocol::secret;

namespace {
bool all_zero(const void* p, std::size_t n) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return std::all_of(b, b + n, [](std::uint8_t c) { return c == 0; });
}
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
}  // namespace

TEST(SecretBytes, Equality) {
  EXPECT_TRUE(SecretBytes().eq(SecretBytes()));
  EXPECT_FALSE(SecretBytes(bytes({1, 2})).eq(SecretBytes(bytes({1, 2, 3}))));
  EXPECT_TRUE(SecretBytes(bytes({1, 2, 3})).eq(SecretBytes(bytes({1, 2, 3}))));
  EXPECT_FALSE(SecretBytes(bytes({9, 2, 3})).eq(SecretBytes(bytes({1, 2, 3}))));
  EXPECT_FALSE(SecretBytes(bytes({1, 2, 9})).eq(SecretBytes(bytes({1, 2, 3}))));
}

TEST(SecretBytes, GrowthAndTruncationLeaveNoCopies) {
  SecretBytes s(bytes({0xaa, 0xbb, 0xcc, 0xdd}));
  std::vector<std::uint8_t> more(100, 0xee);
  s.append(more);
  ASSERT_EQ(s.size(), 104u);
  s.truncate(2);
  EXPECT_EQ(s.size(), 2u);
  // The bytes cut off are zero in the storage the holder still owns.
  EXPECT_TRUE(all_zero(s.data() + 2, s.capacity() - 2));
}

TEST(SecretBytes, StorageLeftByGrowthAndTheWholeCapacityAtDropAreZeroed) {
  auto s = std::make_unique<SecretBytes>(bytes({0xaa, 0xbb, 0xcc, 0xdd}));
  // Growing moves the secret to new storage; the old block is zero when it is freed.
  alloc_watch::watch(s->data(), s->capacity());
  s->append(std::vector<std::uint8_t>(100, 0xee));
  EXPECT_EQ(alloc_watch::released_zeroed(), std::optional<bool>(true));
  alloc_watch::watch(s->data(), s->capacity());
  s->resize(1000);
  EXPECT_EQ(alloc_watch::released_zeroed(), std::optional<bool>(true));
  // Shortened after growth, the holder still zeroes its whole capacity before release.
  s->truncate(3);
  ASSERT_GE(s->capacity(), 1000u);
  alloc_watch::watch(s->data(), s->capacity());
  s.reset();
  EXPECT_EQ(alloc_watch::released_zeroed(), std::optional<bool>(true));
}

TEST(SecretString, ShortenedTextHasWholeCapacityZeroedOnDrop) {
  SecretString s(std::string(200, 'k'));
  s.truncate(3);
  const char* storage = s.data();
  std::size_t cap = s.capacity();
  ASSERT_GE(cap, 200u);
  s.drop();
  EXPECT_TRUE(all_zero(storage, cap));
}

TEST(SecretString, MovingAShortTextWipesTheSource) {
  std::string text = "hunter2";
  const char* inline_storage = text.data();
  SecretString s(std::move(text));
  EXPECT_TRUE(all_zero(inline_storage, 7));
  EXPECT_EQ(s.view(), "hunter2");
  SecretString t(std::move(s));
  EXPECT_TRUE(all_zero(s.data(), 7));
  EXPECT_EQ(t.view(), "hunter2");
}

TEST(Secret, RandomValuesDifferAndFailureIsReported) {
  auto a = Secret<32>::random();
  auto b = Secret<32>::random();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a == *b);
  set_entropy_source_for_testing([](std::span<std::uint8_t>) { return false; });
  auto c = Secret<32>::random();
  set_entropy_source_for_testing(nullptr);
  EXPECT_FALSE(c.has_value());
}

TEST(Secret, MoveWipesTheSource) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(7);
  Secret<32> a(raw);
  Secret<32> b(std::move(a));
  EXPECT_TRUE(all_zero(a.data(), 32));
  EXPECT_EQ(b.bytes()[31], 7);
}

}  // namespace secret_test
