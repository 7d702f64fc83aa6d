// Transfer events from the reconcile, over fake listings, the real event bus and a virtual clock.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "bus_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/engine/reconcile.hpp"

namespace weftline_core::test {
namespace {

using namespace std::chrono_literals;
namespace reconcile = engine::reconcile;
namespace ipc = weftline_protocol::ipc;
using ipc::TransferInfo;
using ipc::TransferState;

template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct FakeListings : reconcile::TransferListings {
  std::vector<TransferInfo> rows;
  std::uint64_t counter = 0;
  bool failing = false;
  int all_calls = 0;
  int active_calls = 0;

  // For the running task: the virtual time of every listing, and a listing that takes time.
  std::shared_ptr<weftline_async::VirtualClock> clock;
  mutable std::mutex mutex;
  std::vector<weftline_async::Clock::time_point> times;  // guarded by mutex
  weftline_async::Clock::duration stall{};               // the next listing takes this long

  boost::asio::awaitable<void> noted() {
    weftline_async::Clock::duration d{};
    {
      std::lock_guard lock(mutex);
      times.push_back(clock ? clock->now() : weftline_async::Clock::time_point{});
      std::swap(d, stall);
    }
    if (d > weftline_async::Clock::duration::zero()) co_await clock->sleep_for(d);
  }
  std::vector<weftline_async::Clock::time_point> listed_at() const {
    std::lock_guard lock(mutex);
    return times;
  }

  boost::asio::awaitable<Listing> all_transfer_infos() override {
    ++all_calls;
    co_await noted();
    if (failing) co_return std::unexpected(weftline_core::transfer::TransferError::io_other("listing"));
    std::lock_guard lock(mutex);
    co_return rows;
  }
  boost::asio::awaitable<Listing> active_transfer_infos() override {
    ++active_calls;
    co_await noted();
    if (failing) co_return std::unexpected(weftline_core::transfer::TransferError::io_other("listing"));
    std::lock_guard lock(mutex);
    std::vector<TransferInfo> out;
    for (const auto& r : rows) {
      if (r.state != TransferState::Completed && r.state != TransferState::Cancelled && r.state != TransferState::Failed)
        out.push_back(r);
    }
    co_return out;
  }
  std::uint64_t final_count() const override { return counter; }
  std::shared_ptr<weftline_async::Notify> row_changes() const override { return changes; }
  std::shared_ptr<weftline_async::Notify> changes;  // none: the listings announce no row changes
};

TransferInfo row(std::uint8_t id, ipc::Direction d, TransferState s, std::uint64_t offset = 0) {
  TransferInfo t;
  t.transfer_id.bytes.fill(id);
  t.direction = d;
  t.peer_id.text = std::string(32, 'p');
  t.state = s;
  t.offset = offset;
  t.file_size = 1'000'000;
  return t;
}

struct Harness {
  weftline_async::Runtime rt{{.workers = 2}};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::shared_ptr<FakeListings> listings = std::make_shared<FakeListings>();
  std::shared_ptr<reconcile::TransferReconcile> state = std::make_shared<reconcile::TransferReconcile>();
  engine::events::Client client;

  Harness() {
    state->bus = std::make_shared<engine::events::EventBus>();
    state->clock = clock;
    state->listings = listings;
    client = state->bus->open_client();
  }
  void subscribe() { client.subscription->set(engine::events::Subscription::mask_of({4, 5, 6})); }
  std::vector<ipc::IpcEvent> pass() {
    weftline_async::block_on(rt.executor(), reconcile::reconcile_pass(state));
    return drain(*client.outbox);
  }
};

// The reconcile task itself on the virtual clock, stopped through its shutdown watch.
struct Running : Harness {
  std::pair<weftline_async::WatchSender<bool>, weftline_async::WatchReceiver<bool>> stop =
      weftline_async::make_watch<bool>(false);
  weftline_async::TaskHandle<void> task;

  Running() {
    listings->clock = clock;
    state->shutdown = stop.second;
    subscribe();
  }
  ~Running() {
    if (!task.valid()) return;
    stop.first.send(true);
    (void)weftline_async::block_on(rt.executor(), task.join());
  }
  void start() { task = weftline_async::spawn(rt.executor(), reconcile::run(state)); }
  // Waits until the task has listed `n` times in all and sleeps on its period again.
  std::vector<weftline_async::Clock::duration> listed_then_asleep(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return listings->listed_at().size() >= n; }));
    EXPECT_TRUE(clock->wait_for_sleepers(1));
    std::vector<weftline_async::Clock::duration> out;
    for (auto t : listings->listed_at()) out.push_back(t - weftline_async::Clock::time_point{});
    return out;
  }
  void set_rows(std::vector<TransferInfo> rows, std::uint64_t counter) {
    std::lock_guard lock(listings->mutex);
    listings->rows = std::move(rows);
    listings->counter = counter;
  }
};

TEST(TransferEvents, OffersChangesAndProgress) {
  Harness h;
  h.listings->rows = {row(1, ipc::Direction::Outgoing, TransferState::Sending, 10)};
  EXPECT_TRUE(h.pass().empty());
  EXPECT_EQ(h.listings->all_calls + h.listings->active_calls, 0);  // no subscriber: nothing listed

  h.subscribe();
  EXPECT_TRUE(h.pass().empty());  // the first wanted pass is silent
  EXPECT_EQ(h.listings->all_calls, 1);

  h.listings->rows.push_back(row(2, ipc::Direction::Incoming, TransferState::PendingAccept));
  h.listings->rows.push_back(row(3, ipc::Direction::Incoming, TransferState::Receiving));
  auto news = h.pass();
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[0].kind(), 4);
  EXPECT_EQ(news[1].kind(), 5);
  EXPECT_EQ(h.listings->active_calls, 1);  // a normal pass lists only active rows

  // Progress at most every 500 ms, with durable = transferred and the rate over the gap.
  h.listings->rows[0].offset = 1010;
  h.clock->advance(200ms);
  EXPECT_TRUE(h.pass().empty());
  h.clock->advance(300ms);
  h.listings->rows[0].offset = 2010;
  auto progress = h.pass();
  ASSERT_EQ(progress.size(), 1u);
  const auto& p = std::get<ipc::events::TransferProgress>(progress[0].event);
  EXPECT_EQ(p.transferred, 2010u);
  EXPECT_EQ(p.durable, 2010u);
  EXPECT_EQ(p.rate, 2000u * 1000 / 500);

  // Completion: a change and no progress.
  h.clock->advance(1s);
  h.listings->rows[0].state = TransferState::Completed;
  h.listings->rows[0].offset = 5000;
  h.listings->counter = 1;
  auto done = h.pass();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].kind(), 5);

  // An active transfer that vanishes forces a full pass; a failing listing changes nothing.
  h.listings->rows.erase(h.listings->rows.begin() + 2);
  const int all_before = h.listings->all_calls;
  EXPECT_TRUE(h.pass().empty());
  EXPECT_EQ(h.listings->all_calls, all_before + 1);
  h.listings->failing = true;
  h.listings->rows[1].state = TransferState::Cancelled;
  EXPECT_TRUE(h.pass().empty());
  h.listings->failing = false;
  h.listings->counter = 2;
  auto cancelled = h.pass();
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].kind(), 5);
  EXPECT_EQ(h.state->seen->size(), 2u);
}

TEST(TransferEvents, AnApiPassWaitsForTheRunningOne) {
  Harness h;
  h.subscribe();
  auto held = weftline_async::block_on(h.rt.executor(), h.state->pass_lock.lock());
  auto waiting = weftline_async::spawn(h.rt.executor(), reconcile::reconcile_pass(h.state));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(h.listings->all_calls, 0);
  held.unlock();
  (void)weftline_async::block_on(h.rt.executor(), waiting.join());
  EXPECT_EQ(h.listings->all_calls, 1);
}

// A normal pass counts the transfers it has seen among the active ones: a new transfer in the
// same listing must not hide one that vanished, and the two directions of one id stay apart.
TEST(TransferEvents, AVanishedTransferIsNoticedBesideANewOne) {
  Harness h;
  h.subscribe();
  h.listings->rows = {row(1, ipc::Direction::Outgoing, TransferState::Sending),
                      row(1, ipc::Direction::Incoming, TransferState::Receiving)};
  EXPECT_TRUE(h.pass().empty());
  h.listings->rows[1] = row(2, ipc::Direction::Incoming, TransferState::Receiving);
  auto news = h.pass();
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(std::get<ipc::events::TransferChanged>(news[0].event).transfer.transfer_id.bytes[0], 2);
  EXPECT_EQ(h.listings->all_calls, 2);  // the first pass and the one that missed a transfer
  EXPECT_EQ(h.state->seen->size(), 2u);
  EXPECT_TRUE(h.pass().empty());
  EXPECT_EQ(h.listings->all_calls, 2);
}

// With nothing that moves on its own the task takes no timer: only a wake-up (a transfer
// event, an API request, a pass for a new subscription that finds transfers on the way) brings
// it back to its period, which then holds until no transfer is left unfinished.
TEST(TransferEvents, TheTaskRestsWhileNoTransferIsOnItsWay) {
  Running h;
  h.start();
  EXPECT_TRUE(eventually([&] { return h.listings->listed_at().size() == 1; }));
  EXPECT_FALSE(h.clock->wait_for_sleepers(1, 300ms));
  h.clock->advance(5s);

  h.set_rows({row(1, ipc::Direction::Outgoing, TransferState::Sending)}, 0);
  h.state->wake.notify_one();
  EXPECT_EQ(h.listed_then_asleep(2), (std::vector<weftline_async::Clock::duration>{0s, 5s}));
  ASSERT_EQ(drain(*h.client.outbox).size(), 1u);
  h.clock->advance(500ms);
  EXPECT_EQ(h.listed_then_asleep(3).back(), 5500ms);

  h.set_rows({row(1, ipc::Direction::Outgoing, TransferState::Completed)}, 1);
  h.clock->advance(500ms);
  EXPECT_TRUE(eventually([&] { return h.listings->listed_at().size() == 4; }));
  EXPECT_FALSE(h.clock->wait_for_sleepers(1, 300ms));
  ASSERT_EQ(drain(*h.client.outbox).size(), 1u);

  // A new subscription's pass that finds a transfer on its way wakes the resting task (the
  // pass after the subscription ends lists nothing).
  h.client.subscription->set(0);
  (void)h.pass();
  h.set_rows({row(2, ipc::Direction::Incoming, TransferState::Receiving)}, 1);
  h.subscribe();
  (void)h.pass();
  EXPECT_EQ(h.listed_then_asleep(6).size(), 6u);
  h.clock->advance(500ms);
  EXPECT_EQ(h.listed_then_asleep(7).back(), 6500ms);
}

// Transfers that wait for an absent peer (queued, offered, paused, an offer waiting for the
// user) change only with their rows: with the listings announcing row changes the task takes
// no timer for them, a row change brings one pass, and the period holds only while data moves.
TEST(TransferEvents, WaitingTransfersTakeNoTimerAndTheirRowChangesWakeThePass) {
  Running h;
  h.listings->changes = std::make_shared<weftline_async::Notify>();
  h.set_rows({row(1, ipc::Direction::Outgoing, TransferState::Queued),
              row(2, ipc::Direction::Outgoing, TransferState::Offered),
              row(3, ipc::Direction::Outgoing, TransferState::Paused),
              row(4, ipc::Direction::Incoming, TransferState::PendingAccept)},
             0);
  h.start();
  EXPECT_TRUE(eventually([&] { return h.listings->listed_at().size() == 1; }));
  EXPECT_FALSE(h.clock->wait_for_sleepers(1, 300ms));
  h.clock->advance(std::chrono::hours(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.listings->listed_at().size(), 1u);

  // The peer is back: its session offers the queued file; one pass publishes it and rests again.
  auto rows = [&] {
    std::lock_guard lock(h.listings->mutex);
    return h.listings->rows;
  };
  auto now = rows();
  now[0].state = TransferState::Offered;
  h.set_rows(now, 0);
  h.listings->changes->notify_one();
  EXPECT_TRUE(eventually([&] { return h.listings->listed_at().size() == 2; }));
  EXPECT_FALSE(h.clock->wait_for_sleepers(1, 300ms));
  ASSERT_EQ(drain(*h.client.outbox).size(), 1u);

  // Its data moves: the period holds, with progress every 500 ms.
  now[0].state = TransferState::Sending;
  h.set_rows(now, 0);
  h.listings->changes->notify_one();
  EXPECT_EQ(h.listed_then_asleep(3).back(), 1h);
  now[0].offset = 64'000;
  h.set_rows(now, 0);
  h.clock->advance(500ms);
  EXPECT_EQ(h.listed_then_asleep(4).back(), 1h + 500ms);
  auto moved = drain(*h.client.outbox);
  ASSERT_EQ(moved.size(), 2u);  // the change to sending, then progress
  EXPECT_EQ(moved[1].kind(), 6);

  // The peer goes again: its transfer is paused, and the task comes back to rest.
  now[0].state = TransferState::Paused;
  h.set_rows(now, 0);
  h.clock->advance(500ms);
  EXPECT_TRUE(eventually([&] { return h.listings->listed_at().size() >= 5; }));
  EXPECT_FALSE(h.clock->wait_for_sleepers(1, 300ms));
  const auto passes = h.listings->listed_at().size();
  h.clock->advance(std::chrono::hours(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.listings->listed_at().size(), passes);
  EXPECT_LE(passes, 6u);  // at most one pass more, for a row change of the period
}

// A pass that overruns its period: the tick missed meanwhile comes at once when it ends, once,
// and the next one a whole period after that.
TEST(TransferEvents, ATickMissedByALongPassComesOnceAndThePeriodRestartsFromIt) {
  Running h;
  h.set_rows({row(1, ipc::Direction::Outgoing, TransferState::Sending)}, 0);
  h.start();
  EXPECT_EQ(h.listed_then_asleep(1), (std::vector<weftline_async::Clock::duration>{0s}));
  {
    std::lock_guard lock(h.listings->mutex);
    h.listings->stall = 1200ms;
  }
  h.clock->advance(500ms);  // this pass lists until 1.7 s
  ASSERT_TRUE(eventually([&] { return h.listings->listed_at().size() == 2; }));
  ASSERT_TRUE(h.clock->wait_for_sleepers(1));
  h.clock->advance(1200ms);
  EXPECT_EQ(h.listed_then_asleep(3), (std::vector<weftline_async::Clock::duration>{0s, 500ms, 1700ms}));
  h.clock->advance(500ms);
  EXPECT_EQ(h.listed_then_asleep(4).back(), 2200ms);
}

}  // namespace
}  // namespace weftline_core::test
