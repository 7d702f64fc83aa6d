/*
 * Checks how the core stamps, judges and remembers clipboard items. A stamp holds wall
 * milliseconds above a 16-bit counter, and the core saves its clock to the store as it moves
 * forward. Received items are judged by size, digest, clock drift, repeated id, sender policy and
 * order against the last accepted item. The fixture supplies a settable clock and an in-memory
 * store whose saves and policy reads can be made to fail.
 */
#include "weftline_core/clipboard/core.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "clipboard/digest.hpp"

namespace weftline_core::clipboard {
namespace {

using weftline_protocol::secret::SecretString;

class FixedClock final : public transfer::model::Clock {
 public:
  std::int64_t now_ms() const override { return now; }
  std::int64_t now = 0;
};

// One object plays both stores, and make passes it twice. Successive cores in a test share it, so
// a new core starts from the clock value the previous one saved.
class MemoryStores final : public ClockStore, public PolicySource {
 public:
  std::expected<std::uint64_t, StateError> load() override { return stored; }
  std::expected<void, StateError> save(std::uint64_t v) override {
    if (fail_save) return std::unexpected(StateError::io_other("disk full"));
    stored = v;
    ++saves;
    return {};
  }
  std::expected<ClipPolicy, StateError> policy(std::string_view peer) override {
    if (fail_policy) return std::unexpected(StateError::io_other("policy read failed"));
    auto it = policies.find(std::string(peer));
    return it == policies.end() ? ClipPolicy{} : it->second;
  }
  std::uint64_t stored = 0;
  int saves = 0;
  bool fail_save = false;
  bool fail_policy = false;
  std::map<std::string, ClipPolicy> policies;
};

// Peer ids of 32 bytes; kB compares greater than kA, which decides the tie between equal clocks
// below.
const std::string kA(32, 'a');
const std::string kB(32, 'b');

// The digest is computed from the text, so an item passes the digest check unless a test alters it
// afterwards.
ClipboardItem item_of(std::string_view text, std::uint64_t hlc, std::uint8_t id_fill) {
  ClipboardItem i;
  i.text = SecretString(text);
  i.id.fill(id_fill);
  i.hlc = hlc;
  i.digest = digest_of(text);
  return i;
}

// Gives a distinct id for each 32-bit number, where a repeated fill byte could give only 256.
ItemId id_of(std::uint32_t n) {
  ItemId id{};
  std::memcpy(id.data(), &n, sizeof n);
  return id;
}

struct CoreFixture : ::testing::Test {
  std::shared_ptr<MemoryStores> stores = std::make_shared<MemoryStores>();
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();

  ClipboardCore make(std::size_t capacity = kRecentIds) {
    auto c = ClipboardCore::with_capacity(std::string(32, 'o'), stores, stores, clock, capacity);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  void SetUp() override {
    clock->now = 1'700'000'000'000;
    stores->policies[kA] = {true, true};
    stores->policies[kB] = {true, true};
  }
};

TEST_F(CoreFixture, OriginateStampsClockIdAndDigest) {
  auto core = make();
  // The low 16 bits are a counter: the first item in a millisecond gets t, the next t + 1. With
  // the clock set back, the wall value lies below the last stamp, so that stamp is raised by one
  // again, to t + 2.
  const std::uint64_t t = static_cast<std::uint64_t>(clock->now) << 16;
  auto first = core.originate("hello");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hlc, t);
  EXPECT_EQ(first->digest, digest_of("hello"));
  EXPECT_EQ(first->text.view(), "hello");
  EXPECT_EQ(stores->stored, t);
  auto second = core.originate("hello");
  EXPECT_EQ(second->hlc, t + 1);  // same millisecond
  EXPECT_NE(first->id, second->id);

  clock->now -= 60'000;  // the clock was set back
  EXPECT_EQ(core.originate("x")->hlc, t + 2);
}

TEST_F(CoreFixture, ClockLimits) {
  // A wall clock far beyond 2^48 - 1 ms neither wraps nor passes the cap.
  clock->now = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(make().originate("x")->hlc, kHlcMax);

  stores->stored = UINT64_MAX;  // a stored value past the cap is read as the cap
  auto core = make();
  EXPECT_EQ(core.hlc(), kHlcMax);
  // At the cap there is no room to count up, so later items share one stamp instead of passing it.
  EXPECT_EQ(core.originate("x")->hlc, kHlcMax);
  EXPECT_EQ(core.originate("y")->hlc, kHlcMax);
}

TEST_F(CoreFixture, FailedSaveOrEntropyLeavesNoItem) {
  auto core = make();
  stores->fail_save = true;
  auto r = core.originate("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ClipboardError(StateError::io_other("disk full")));
  // The in-memory clock moves only after a successful save, so it still equals the stored 0.
  EXPECT_EQ(core.hlc(), 0u);
  stores->fail_save = false;

  weftline_protocol::secret::set_entropy_source_for_testing([](std::span<std::uint8_t>) { return false; });
  auto no_random = core.originate("x");
  // Reset before the assertions, because the replaced source is shared by the whole process and a
  // failed ASSERT returns early.
  weftline_protocol::secret::set_entropy_source_for_testing(nullptr);
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error().message(), "random number generator failure");
  EXPECT_EQ(core.hlc(), static_cast<std::uint64_t>(clock->now) << 16);  // advanced and saved all the same
  EXPECT_EQ(stores->stored, core.hlc());
}

TEST_F(CoreFixture, JudgesSizeDigestAndDrift) {
  auto core = make();
  const std::uint64_t now_hlc = static_cast<std::uint64_t>(clock->now) << 16;
  // The size limit is inclusive: 5 bytes pass a limit of 5, and 6 do not.
  EXPECT_EQ(core.on_receive_with(kA, 5, true, item_of("12345", now_hlc, 1)), ReceiveOutcome::Accepted);
  EXPECT_EQ(core.on_receive_with(kA, 5, true, item_of("123456", now_hlc + 1, 2)), ReceiveOutcome::TooLarge);

  auto tampered = item_of("abc", now_hlc + 2, 3);
  tampered.digest[31] ^= 1;
  EXPECT_EQ(core.on_receive_with(kA, 100, true, tampered), ReceiveOutcome::DigestMismatch);

  const auto before = core.hlc();
  const auto at = [&](std::int64_t ahead_ms) { return static_cast<std::uint64_t>(clock->now + ahead_ms) << 16; };
  // Up to 900000 ms ahead, 15 minutes, is accepted. One millisecond more is refused and leaves the
  // clock alone, so a peer whose time is far off cannot drag it along.
  EXPECT_EQ(core.on_receive_with(kA, 100, true, item_of("far", at(900'001), 4)), ReceiveOutcome::TooFarAhead);
  EXPECT_EQ(core.hlc(), before);
  EXPECT_EQ(core.on_receive_with(kA, 100, true, item_of("near", at(900'000), 5)), ReceiveOutcome::Accepted);
  EXPECT_EQ(core.hlc(), at(900'000) + 1);
  EXPECT_EQ(stores->stored, core.hlc());
  ASSERT_TRUE(core.last_received);
  EXPECT_EQ(core.last_received->text.view(), "near");
  EXPECT_EQ(core.last_received->from, kA);
  EXPECT_EQ(core.last_received->received_at, clock->now);
}

TEST_F(CoreFixture, PolicyDuplicatesAndOrder) {
  auto core = make();
  const std::uint64_t h = static_cast<std::uint64_t>(clock->now) << 16;
  // Refused while receiving is off, yet remembered: it is a duplicate when it comes again.
  EXPECT_EQ(core.on_receive_with(kA, 100, false, item_of("x", h, 1)), ReceiveOutcome::Refused);
  EXPECT_EQ(core.on_receive_with(kA, 100, true, item_of("x", h, 1)), ReceiveOutcome::Duplicate);
  // Unknown and revoked senders have both flags false.
  EXPECT_EQ(core.on_receive_with(std::string(32, 'z'), 100, true, item_of("x", h, 2)), ReceiveOutcome::Refused);

  // Equal clocks: the greater peer id wins.
  EXPECT_EQ(core.on_receive_with(kB, 100, true, item_of("b", h + 10, 3)), ReceiveOutcome::Accepted);
  EXPECT_EQ(core.on_receive_with(kA, 100, true, item_of("a", h + 10, 4)), ReceiveOutcome::Stale);
  const auto before = core.hlc();
  EXPECT_EQ(core.on_receive_with(kA, 100, true, item_of("old", h, 5)), ReceiveOutcome::Stale);
  EXPECT_EQ(core.hlc(), before + 1);  // a stale item still advances the clock
  EXPECT_EQ(stores->stored, core.hlc());
  EXPECT_EQ(core.last_received->text.view(), "b");

  // A failed policy read: the error, and the id not remembered.
  stores->fail_policy = true;
  EXPECT_FALSE(core.on_receive_with(kA, 100, true, item_of("p", h + 20, 6)));
  stores->fail_policy = false;
  // The stamp h + 20 is above the last accepted h + 10, so the retry is not stale; had the failed
  // call remembered the id, this would be Duplicate.
  EXPECT_EQ(core.on_receive_with(kA, 100, true, item_of("p", h + 20, 6)), ReceiveOutcome::Accepted);
}

TEST_F(CoreFixture, RecentIdsKeepTheNewest) {
  auto core = make(kRecentIds);
  const std::uint64_t h = static_cast<std::uint64_t>(clock->now) << 16;
  auto judge = [&](std::uint32_t n) {
    auto i = item_of("t", h, 0);
    i.id = id_of(n);
    return *core.on_receive_with(kA, 100, false, i);
  };
  for (std::uint32_t n = 0; n < kRecentIds; ++n) judge(n);
  judge(0);  // a repeated id moves to the back instead of being added twice
  judge(static_cast<std::uint32_t>(kRecentIds));  // pushes out id 1, now the oldest
  auto again = [&](std::uint32_t n) {
    auto i = item_of("t", h, 0);
    i.id = id_of(n);
    return *core.on_receive_with(std::string(32, 'z'), 100, true, i);
  };
  stores->policies[std::string(32, 'z')] = {true, true};
  // The remembered ids now run from 2 upwards, then 0, then the newest. Id 1 is tried last, since
  // receiving it adds it again and pushes out another.
  EXPECT_EQ(again(0), ReceiveOutcome::Duplicate);
  EXPECT_EQ(again(2), ReceiveOutcome::Duplicate);
  EXPECT_NE(again(1), ReceiveOutcome::Duplicate);

  auto tiny = make(0);  // capacity 0 keeps one id
  auto i1 = item_of("t", h, 1), i2 = item_of("t", h, 2);
  EXPECT_EQ(tiny.on_receive_with(kA, 100, false, i1), ReceiveOutcome::Refused);
  EXPECT_EQ(tiny.on_receive_with(kA, 100, true, i1), ReceiveOutcome::Duplicate);
  EXPECT_EQ(tiny.on_receive_with(kA, 100, false, i2), ReceiveOutcome::Refused);
  // The second id has taken the only place, so the first counts as new again.
  EXPECT_EQ(tiny.on_receive_with(kA, 100, true, i1), ReceiveOutcome::Accepted);
}

}  // namespace
}  // namespace weftline_core::clipboard
