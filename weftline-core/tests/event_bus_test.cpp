#include "weftline_core/engine/events.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bus_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"

namespace weftline_core::engine::events {
namespace {

namespace ipc = weftline_protocol::ipc;
namespace st = weftline_protocol::settings;

ipc::PeerId peer_id(char c) { return ipc::PeerId{std::string(32, c)}; }

ipc::IpcEvent progress(std::uint64_t n) {
  return ipc::IpcEvent{ipc::events::TransferProgress{ipc::TransferId{}, peer_id('a'), ipc::Direction::Incoming, n, n, 0}};
}
ipc::IpcEvent condition(bool active) {
  return ipc::IpcEvent{ipc::events::ConditionChanged{ipc::Condition::StorageFailure, active}};
}
ipc::IpcEvent peer_event(std::optional<ipc::Platform> platform) {
  ipc::PeerInfo info;
  info.peer_id = peer_id('p');
  info.name = "laptop";
  info.fingerprint = "ab:cd";
  info.platform = platform;
  return ipc::IpcEvent{ipc::events::Peer{info}};
}

// A client at `minor` (none: not agreed) subscribed to `kinds`.
Client client(EventBus& bus, std::optional<std::uint32_t> minor, std::initializer_list<std::uint16_t> kinds,
              std::uint64_t budget = kDefaultOutboxBudget) {
  Client c = bus.open_client(budget);
  if (minor) c.minor->agree(*minor);
  c.subscription->set(Subscription::mask_of(kinds));
  return c;
}

using test::drain;

SecretBytes bytes_of(std::size_t n) { return SecretBytes(std::vector<std::uint8_t>(n, 0x5a)); }

TEST(EventBus, EncodesOncePerDistinctMinorAndNotAtAllWithoutSubscribers) {
  EventBus bus;
  const auto ev = ipc::IpcEvent{ipc::events::ClipboardReceived{peer_id('c'), 12, true, ipc::TransferId{}, 99}};

  auto idle = client(bus, 5, {1, 2});
  EXPECT_FALSE(bus.wants(7));
  bus.publish(ev);
  EXPECT_EQ(bus.encodings(), 0u);

  auto a = client(bus, 5, {7});
  auto b = client(bus, 7, {7});  // capped at 5
  auto c = client(bus, 1, {7});
  EXPECT_TRUE(bus.wants(7));
  bus.publish(ev);
  EXPECT_EQ(bus.encodings(), 2u);
  for (auto* x : {&a, &b, &c}) EXPECT_EQ(drain(*x->outbox), std::vector{ev});
  EXPECT_TRUE(drain(*idle.outbox).empty());

  // wants ignores minors but not closed outboxes.
  a.outbox->close();
  b.outbox->close();
  c.outbox->close();
  EXPECT_FALSE(bus.wants(7));
}

TEST(EventBus, MinorGatesAndMasks) {
  EventBus bus;
  const std::uint32_t all = 0xFFFF'FFFE;
  auto unagreed = bus.open_client();
  unagreed.subscription->set(all);
  auto zero = client(bus, 0, {});
  zero.subscription->set(all);
  auto one = client(bus, 1, {});
  one.subscription->set(all);
  auto odd = client(bus, 5, {0, 32, 40});  // bit 0 and kinds past 31 deliver nothing

  EXPECT_EQ(EffectiveMinor{}.effective(), 0);
  EXPECT_FALSE(one.minor->agree(4));  // a later hello changes nothing
  EXPECT_EQ(one.minor->effective(), 1);

  bus.publish(condition(true));  // kind 11
  bus.publish(progress(1));      // kind 6
  EXPECT_EQ(drain(*unagreed.outbox), std::vector{progress(1)});
  EXPECT_EQ(drain(*zero.outbox), std::vector{progress(1)});
  EXPECT_EQ(drain(*one.outbox), (std::vector{condition(true), progress(1)}));
  EXPECT_TRUE(drain(*odd.outbox).empty());

  // An explicit minimum minor and a skip predicate.
  bus.publish_filtered(progress(2), 1, {});
  EXPECT_TRUE(drain(*zero.outbox).empty());
  EXPECT_EQ(drain(*one.outbox), std::vector{progress(2)});
  bus.publish_filtered(progress(3), 0, [](IpcMinor m) { return m == 1; });
  EXPECT_EQ(drain(*zero.outbox), std::vector{progress(3)});
  EXPECT_TRUE(drain(*one.outbox).empty());
}

TEST(EventBus, SettingsEventWithoutVisibleEntriesIsNotSent) {
  EventBus bus;
  auto c = client(bus, 5, {10});
  bus.publish(ipc::IpcEvent{ipc::events::SettingsChanged{{}}});
  bus.publish(ipc::IpcEvent{ipc::events::SettingsChanged{{{9, st::SettingValue::Bool(true), st::SettingSource::Stored}}}});
  EXPECT_EQ(bus.encodings(), 0u);
  const auto ev = ipc::IpcEvent{
      ipc::events::SettingsChanged{{{1, st::SettingValue::Bool(false), st::SettingSource::Stored}}}};
  bus.publish(ev);
  EXPECT_EQ(drain(*c.outbox), std::vector{ev});
}

TEST(EventBus, PeerPredicateHidesAPlatformChangeFromMinorsThatCannotSeeIt) {
  EventBus bus;
  std::vector<Client> clients;
  for (std::uint32_t m : {1, 3, 4, 5}) clients.push_back(client(bus, m, {1}));

  const auto before = std::get<ipc::events::Peer>(peer_event(ipc::Platform::Unknown).event).peer;
  const auto after = peer_event(ipc::Platform::AndroidTv);
  const auto& next = std::get<ipc::events::Peer>(after.event).peer;
  bus.publish_filtered(after, 0, peer_skip_predicate(before, next));
  EXPECT_TRUE(drain(*clients[0].outbox).empty());
  EXPECT_TRUE(drain(*clients[1].outbox).empty());
  EXPECT_EQ(drain(*clients[2].outbox).size(), 1u);
  EXPECT_EQ(drain(*clients[3].outbox).size(), 1u);

  // No previous record, or the same platform: everyone gets it.
  bus.publish_filtered(after, 0, peer_skip_predicate(std::nullopt, next));
  bus.publish_filtered(after, 0, peer_skip_predicate(next, next));
  for (auto& c : clients) EXPECT_EQ(drain(*c.outbox).size(), 2u);
}

TEST(EventBus, AnEventTooLargeToFrameReachesNobodyAndClosesNothing) {
  EventBus bus;
  auto c = client(bus, 1, {12});
  ipc::events::ClipboardSent sent;
  sent.sent_to.assign(40'000, peer_id('x'));  // over the 1 MiB frame limit
  bus.publish(ipc::IpcEvent{std::move(sent)});
  EXPECT_EQ(c.outbox->queued_bytes(), 0u);
  EXPECT_FALSE(c.outbox->is_closed());
}

TEST(Outbox, BudgetIsCheckedBeforeTheFrameCounts) {
  Outbox outbox;  // the default budget
  ASSERT_EQ(outbox.budget(), 4'194'304u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outbox.push(bytes_of(1'048'576), false), PushOutcome::Queued);
  EXPECT_EQ(outbox.queued_bytes(), 4'194'304u);
  EXPECT_EQ(outbox.push(bytes_of(10), false), PushOutcome::Queued);  // exactly at the budget: taken

  // Full: a droppable frame is dropped and the outbox stays open ...
  EXPECT_EQ(outbox.push(bytes_of(10), true), PushOutcome::Dropped);
  EXPECT_FALSE(outbox.is_closed());
  ASSERT_TRUE(outbox.try_pop());
  EXPECT_EQ(outbox.push(bytes_of(10), true), PushOutcome::Queued);  // ... until the reader made room
  EXPECT_EQ(outbox.push(bytes_of(1'048'576), false), PushOutcome::Queued);

  // ... any other frame closes it and discards the queue.
  EXPECT_EQ(outbox.push(bytes_of(10), false), PushOutcome::Closed);
  EXPECT_TRUE(outbox.is_closed());
  EXPECT_EQ(outbox.queued_bytes(), 0u);
  EXPECT_FALSE(outbox.try_pop());
  EXPECT_EQ(outbox.push(bytes_of(1), true), PushOutcome::Closed);
}

TEST(EventBus, OverflowOnlyDropsProgressAndClosedSinksGo) {
  EventBus bus;
  auto slow = client(bus, 1, {1, 6}, 64);
  for (std::uint64_t i = 0; i < 50; ++i) bus.publish(progress(i));
  EXPECT_FALSE(slow.outbox->is_closed());
  EXPECT_LE(slow.outbox->queued_bytes(), 64u + 200u);  // the budget plus one frame
  EXPECT_EQ(bus.sink_count(), 1u);

  bus.publish(peer_event(std::nullopt));
  EXPECT_TRUE(slow.outbox->is_closed());
  EXPECT_FALSE(slow.outbox->try_pop());
  EXPECT_EQ(bus.sink_count(), 1u);
  bus.publish(progress(0));
  EXPECT_EQ(bus.sink_count(), 0u);

  // Registration drops gone and closed clients too, without any publication.
  auto closed = bus.open_client();
  closed.outbox->close();
  { auto gone = bus.open_client(); }
  auto live = bus.open_client();
  EXPECT_EQ(bus.sink_count(), 1u);
}

TEST(Outbox, ReaderDrainsWhatWasQueuedThenSeesTheEnd) {
  weftline_async::Runtime rt({.workers = 2});
  auto outbox = Outbox::create();
  // A reader already waiting is woken by the push.
  auto reader = weftline_async::spawn(rt.executor(), [](std::shared_ptr<Outbox> o) -> boost::asio::awaitable<std::size_t> {
    std::size_t n = 0;
    while (auto frame = co_await o->next()) n += frame->size();
    co_return n;
  }(outbox));
  outbox->push(bytes_of(3), false);
  outbox->push(bytes_of(4), false);
  outbox->close();
  EXPECT_EQ(outbox->push(bytes_of(5), false), PushOutcome::Closed);
  auto total = weftline_async::block_on(rt.executor(), reader.join());
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 7u);
}

// A writer thread racing a waiting reader: no frame is lost and the reader never stalls, though
// only the push that ends an empty queue wakes it.
TEST(Outbox, ReaderRacingAWriterMissesNothing) {
  weftline_async::Runtime rt({.workers = 2});
  auto outbox = Outbox::create();
  constexpr std::size_t kFrames = 20'000;
  auto reader = weftline_async::spawn(rt.executor(), [](std::shared_ptr<Outbox> o) -> boost::asio::awaitable<std::size_t> {
    std::size_t n = 0;
    while (auto frame = co_await o->next()) {
      if (frame->size() != 1 + n % 7) co_return 0;  // out of order
      ++n;
    }
    co_return n;
  }(outbox));
  std::thread writer([&] {
    for (std::size_t i = 0; i < kFrames; ++i) {
      ASSERT_EQ(outbox->push(bytes_of(1 + i % 7), false), PushOutcome::Queued);
      if (i % 1'000 == 0) std::this_thread::yield();
    }
    outbox->close();
  });
  writer.join();
  auto total = weftline_async::block_on(rt.executor(), reader.join());
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, kFrames);
}

// Publishers, registrations and readers at once: every client gets each publisher's events in
// that publisher's order. Also the bus's case under ThreadSanitizer.
TEST(EventBus, ConcurrentPublishersKeepOrderPerClient) {
  EventBus bus;
  constexpr int kPublishers = 4;
  constexpr std::uint64_t kEach = 300;
  std::vector<Client> clients;
  for (std::uint32_t m : {0, 1, 5}) clients.push_back(client(bus, m, {6}));

  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p)
    threads.emplace_back([&bus, p] {
      for (std::uint64_t i = 0; i < kEach; ++i) bus.publish(progress(static_cast<std::uint64_t>(p) * kEach + i));
    });
  threads.emplace_back([&bus] {
    for (int i = 0; i < 100; ++i) {
      auto c = bus.open_client();
      c.subscription->set(Subscription::mask_of({6}));
      (void)bus.wants(6);
      if (i % 2 == 0) c.outbox->close();
    }
  });
  std::vector<std::vector<std::uint64_t>> seen(clients.size());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (std::size_t c = 0; c < clients.size(); ++c)
        for (auto& ev : drain(*clients[c].outbox))
          seen[c].push_back(std::get<ipc::events::TransferProgress>(ev.event).transferred);
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  for (std::size_t c = 0; c < clients.size(); ++c) {
    for (auto& ev : drain(*clients[c].outbox))
      seen[c].push_back(std::get<ipc::events::TransferProgress>(ev.event).transferred);
    ASSERT_EQ(seen[c].size(), kPublishers * kEach);
    std::vector<std::uint64_t> last(kPublishers, 0);
    std::vector<bool> any(kPublishers, false);
    for (auto v : seen[c]) {
      const auto p = v / kEach;
      EXPECT_TRUE(!any[p] || v > last[p]);
      any[p] = true;
      last[p] = v;
    }
  }
}

}  // namespace
}  // namespace weftline_core::engine::events
