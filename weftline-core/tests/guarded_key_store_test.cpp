#include "weftline_core/keystore/guarded_key_store.hpp"

#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "fake_key_store.hpp"
#include "key_testing.hpp"
#include "virtual_clock.hpp"
#include "weftline_async/clock.hpp"

namespace keystore = weftline_core::keystore;
namespace ts = weftline_core::test_support;
using keystore::GuardedKeyStore;
using keystore::KeyEntry;
using ts::FakeKeyStore;
using ts::key_of;
using ts::kind_of;
using StateErrorKind = weftline_core::error::StateError::Kind;
using namespace std::chrono_literals;

namespace {

class GuardedTest : public ::testing::Test {
 protected:
  GuardedTest() {
    guard.set_observer([this](bool reachable) {
      std::lock_guard g(m);
      reports.push_back(reachable);
    });
  }
  ~GuardedTest() override { inner->open_gate(); }
  std::vector<bool> seen() {
    std::lock_guard g(m);
    return reports;
  }

  std::shared_ptr<ts::VirtualClock> clock = std::make_shared<ts::VirtualClock>();
  std::shared_ptr<FakeKeyStore> inner = std::make_shared<FakeKeyStore>();
  GuardedKeyStore guard{inner, keystore::kKeyStoreCallLimit, clock};
  std::mutex m;
  std::vector<bool> reports;
};

template <typename F>
bool finishes_soon(std::future<F>& f) {
  return f.wait_for(100ms) == std::future_status::ready;
}

}  // namespace

TEST_F(GuardedTest, CallPastTheLimitTimesOutAtFiveVirtualSeconds) {
  inner->put(KeyEntry::Identity, key_of(1));
  inner->close_gate(FakeKeyStore::Op::Read);
  auto call = std::async(std::launch::async, [&] { return guard.read(KeyEntry::Identity); });
  clock->await_waiter();
  clock->advance(4999ms);
  EXPECT_FALSE(finishes_soon(call));
  clock->advance(1ms);
  ASSERT_TRUE(finishes_soon(call));
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r.error()), StateErrorKind::KeyStoreTimeout);
  EXPECT_EQ(r.error().message(), "the key store did not answer within the time limit");
  EXPECT_EQ(seen(), std::vector<bool>{false});

  // The call still held at the gate finishes later without reaching its caller; the next
  // call succeeds and reports the store reachable again.
  inner->open_gate();
  inner->await_finished(1);
  auto later = guard.read(KeyEntry::Identity);
  ASSERT_TRUE(later && *later);
  EXPECT_TRUE(**later == key_of(1));
  EXPECT_EQ(seen(), (std::vector<bool>{false, true}));
}

TEST_F(GuardedTest, TimedOutChangeStillTakesEffect) {
  inner->close_gate(FakeKeyStore::Op::CreateBoth);
  auto call = std::async(std::launch::async, [&] { return guard.create_both(key_of(1), key_of(2)); });
  inner->await_entered(1);
  clock->await_waiter();
  clock->advance(5s);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r.error()), StateErrorKind::KeyStoreTimeout);
  inner->open_gate();
  inner->await_finished(1);
  ASSERT_TRUE(inner->peek(KeyEntry::Identity));
  EXPECT_TRUE(*inner->peek(KeyEntry::StateKey) == key_of(2));
}

TEST_F(GuardedTest, ReportsFollowTheKindOfOutcome) {
  auto none = guard.read(KeyEntry::StateKey);  // no entry is a successful call
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(seen(), std::vector<bool>{true});

  using weftline_core::error::StateError;
  struct Case {
    StateError error;
    std::vector<bool> reports;  // what the observer hears
  };
  const Case cases[] = {
      {StateError::entry_malformed(), {}},
      {StateError::permissions_too_open("keys.cbor"), {}},
      {StateError::key_store_inconsistent(), {}},
      {StateError::key_store_unreachable("locked"), {false}},
      {StateError::key_store_timeout(), {false}},
      {StateError::io_errno(EIO), {false}},
  };
  for (const auto& c : cases) {
    reports = {};
    const auto& e = c.error;
    inner->fail(FakeKeyStore::Op::CreateEntry, e);
    auto r = guard.create_entry(KeyEntry::Identity, key_of(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(seen(), c.reports) << c.error.message();
  }
}

TEST_F(GuardedTest, AbnormalEndOfTheCallIsATimeoutAtOnce) {
  inner->throw_on(FakeKeyStore::Op::DeleteAll);
  auto r = guard.delete_all();  // the virtual clock never moves
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r.error()), StateErrorKind::KeyStoreTimeout);
  EXPECT_EQ(seen(), std::vector<bool>{false});
}

TEST_F(GuardedTest, IsOsStoreAnswersAtOnceAndObserverCanBeReplaced) {
  for (auto op : {FakeKeyStore::Op::Read, FakeKeyStore::Op::CreateBoth}) inner->close_gate(op);
  EXPECT_TRUE(guard.is_os_store());
  inner->os_ = false;
  EXPECT_FALSE(guard.is_os_store());
  inner->open_gate();

  std::vector<bool> second;
  guard.set_observer([&](bool r) { second.push_back(r); });
  ASSERT_TRUE(guard.read(KeyEntry::Identity));
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(second, std::vector<bool>{true});
}

// A start whose key creation timed out must not have its late write land after the write
// of a later start: that would leave the keys and the database of the later start apart.
TEST_F(GuardedTest, LateChangesCannotOverwriteALaterStart) {
  inner->close_gate(FakeKeyStore::Op::CreateBoth);
  // Start 1: its write is inside the store when its caller gives up.
  auto first = std::async(std::launch::async, [&] { return guard.create_both(key_of(1), key_of(0x10)); });
  inner->await_entered(1);
  clock->await_waiter();
  clock->advance(5s);
  ASSERT_FALSE(first.get());

  // Start 2, through a new guard on the same store: queued behind start 1, gives up too.
  GuardedKeyStore second_guard(inner, keystore::kKeyStoreCallLimit, clock);
  auto second = std::async(std::launch::async, [&] { return second_guard.create_both(key_of(2), key_of(0x20)); });
  clock->await_waiter();
  clock->advance(5s);
  ASSERT_FALSE(second.get());

  // Start 3 is still waiting when the store comes back.
  GuardedKeyStore third_guard(inner, keystore::kKeyStoreCallLimit, clock);
  auto third = std::async(std::launch::async, [&] { return third_guard.create_both(key_of(3), key_of(0x30)); });
  clock->await_waiter();
  inner->open_gate();
  auto r = third.get();
  ASSERT_TRUE(r);
  // Start 1's write was already under way and lands first; start 2's never runs.
  EXPECT_EQ(inner->written(), (std::vector<std::uint8_t>{0x10, 0x30}));
  EXPECT_TRUE(*inner->peek(keystore::KeyEntry::StateKey) == key_of(0x30));
}

// The engine hands the guard its run-time clock; in virtual time the limit passes when the
// run-time clock is advanced.
TEST(GuardedKeyStoreRuntimeClock, LimitFollowsTheRuntimesVirtualClock) {
  auto runtime_clock = std::make_shared<weftline_async::VirtualClock>();
  auto inner = std::make_shared<FakeKeyStore>();
  inner->close_gate(FakeKeyStore::Op::Read);
  GuardedKeyStore guard(inner, keystore::kKeyStoreCallLimit,
                        keystore::WaitClock::polling([runtime_clock] { return runtime_clock->now(); }));
  auto call = std::async(std::launch::async, [&] { return guard.read(KeyEntry::Identity); });
  inner->await_entered(1);
  EXPECT_FALSE(finishes_soon(call));
  runtime_clock->advance(5s);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r.error()), StateErrorKind::KeyStoreTimeout);
  inner->open_gate();
}
