#include "weftline_core/engine/conditions.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bus_support.hpp"
#include "fake_key_store.hpp"
#include "key_testing.hpp"
#include "virtual_clock.hpp"

namespace weftline_core::engine::conditions {
namespace {

namespace ipc = weftline_protocol::ipc;
using namespace std::chrono_literals;

ipc::IpcEvent changed(Condition c, bool active) { return ipc::IpcEvent{ipc::events::ConditionChanged{c, active}}; }

struct Fixture {
  Fixture() {
    client.minor->agree(1);
    client.subscription->set(events::Subscription::mask_of({11}));
  }
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>();
  events::Client client = bus->open_client();
  std::shared_ptr<Conditions> conditions = std::make_shared<Conditions>(bus);
};

TEST(Conditions, OnlyTransitionsPublishAndTheListIsInValueOrder) {
  Fixture f;
  auto& c = *f.conditions;
  EXPECT_FALSE(c.set(Condition::StorageFailure, false));
  EXPECT_TRUE(c.set(Condition::StorageFailure, true));
  EXPECT_FALSE(c.set(Condition::StorageFailure, true));
  EXPECT_TRUE(c.set(Condition::KeyStoreUnreachable, true));
  EXPECT_EQ(c.list(), (std::vector<Condition>{Condition::KeyStoreUnreachable, Condition::StorageFailure}));
  EXPECT_TRUE(c.is_active(Condition::StorageFailure));
  EXPECT_FALSE(c.is_active(Condition::ClipboardBackendFailed));
  EXPECT_TRUE(c.set(Condition::StorageFailure, false));
  EXPECT_EQ(test::drain(*f.client.outbox),
            (std::vector{changed(Condition::StorageFailure, true), changed(Condition::KeyStoreUnreachable, true),
                         changed(Condition::StorageFailure, false)}));

  // On the wire: {1: condition + 1, 2: active}.
  auto [kind, payload] = changed(Condition::StorageFailure, true).to_event_at(1);
  EXPECT_EQ(kind, 11);
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload[0].value, weftline_protocol::cbor::Value::uint(2));
  EXPECT_EQ(payload[1].value, weftline_protocol::cbor::Value::boolean(true));
}

// Threads raising and clearing one condition: the events alternate, as the set did.
TEST(Conditions, EventsFollowTheOrderOfChanges) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 200; ++i) f.conditions->set(Condition::ClipboardBackendFailed, (i + t) % 2 == 0);
    });
  for (auto& t : threads) t.join();
  const auto events = test::drain(*f.client.outbox);
  bool active = false;
  for (const auto& ev : events) {
    const auto& cc = std::get<ipc::events::ConditionChanged>(ev.event);
    EXPECT_NE(cc.active, active);
    active = cc.active;
  }
  EXPECT_EQ(active, f.conditions->is_active(Condition::ClipboardBackendFailed));
}

TEST(Conditions, KeyStoreThatTimesOutThenAnswers) {
  Fixture f;
  auto clock = std::make_shared<test_support::VirtualClock>();
  auto inner = std::make_shared<test_support::FakeKeyStore>();
  inner->put(keystore::KeyEntry::Identity, test_support::key_of(1));
  keystore::GuardedKeyStore guard(inner, keystore::kKeyStoreCallLimit, clock);
  guard.set_observer(key_store_observer(f.conditions));

  inner->close_gate(test_support::FakeKeyStore::Op::Read);
  auto call = std::async(std::launch::async, [&] { return guard.read(keystore::KeyEntry::Identity); });
  clock->await_waiter();
  clock->advance(keystore::kKeyStoreCallLimit);
  ASSERT_FALSE(call.get());
  EXPECT_TRUE(f.conditions->is_active(Condition::KeyStoreUnreachable));

  inner->open_gate();
  inner->await_finished(1);
  ASSERT_TRUE(guard.read(keystore::KeyEntry::Identity));
  EXPECT_EQ(test::drain(*f.client.outbox), (std::vector{changed(Condition::KeyStoreUnreachable, true),
                                                        changed(Condition::KeyStoreUnreachable, false)}));
}

}  // namespace
}  // namespace weftline_core::engine::conditions
