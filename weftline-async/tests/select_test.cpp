// select over a channel, a notify and a timer.
#include "support.hpp"
#include "weftline_async/select.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace weftline_async::test {
namespace {

using Select = RuntimeTest;

TEST_F(Select, MillionItemsNoneLostOrDuplicated) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 250'000;
  constexpr int kTotal = kProducers * kPerProducer;
  auto [tx, rx] = channel<int>(1024);
  Notify wake;
  // Virtual time moved by a ticker thread, so the timer branch fires throughout the run.
  VirtualClock clock;
  std::atomic<bool> stop_ticking{false};
  std::thread ticker([&] {
    while (!stop_ticking) {
      clock.advance(1ms);
      std::this_thread::sleep_for(200us);
    }
  });

  std::vector<TaskHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn(rt.executor(), [](Sender<int> s, Notify& n, int base) -> asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        if (!(co_await s.send(base + i))) co_return;
        if (i % 1000 == 0) n.notify_one();
      }
    }(tx, wake, p * kPerProducer)));
  }
  { auto last_local = std::move(tx); }

  struct Counts {
    std::vector<std::uint8_t> seen = std::vector<std::uint8_t>(kTotal, 0);
    int items = 0, duplicates = 0, notifies = 0, ticks = 0;
  };
  auto c = run([&]() -> asio::awaitable<Counts> {
    Counts k;
    auto tick = clock.now() + 1ms;
    for (;;) {
      auto r = co_await select(on_recv(rx), on_notify(wake), on_deadline(clock, tick));
      if (r.index() == 0) {
        auto& item = std::get<0>(r);
        if (!item) break;
        if (k.seen[static_cast<std::size_t>(*item)]++ != 0) ++k.duplicates;
        ++k.items;
      } else if (r.index() == 1) {
        ++k.notifies;
      } else {
        ++k.ticks;
        tick = clock.now() + 1ms;
      }
    }
    co_return k;
  }());
  stop_ticking = true;
  ticker.join();
  EXPECT_EQ(c.items, kTotal);
  EXPECT_EQ(c.duplicates, 0);
  EXPECT_EQ(std::count(c.seen.begin(), c.seen.end(), 1), kTotal);
  EXPECT_GT(c.notifies, 0);
  EXPECT_GT(c.ticks, 0);
  for (auto& p : producers) EXPECT_TRUE(run(p.join()).has_value());
}

TEST_F(Select, WaitsThenTakesFromTheReadyBranchOnly) {
  VirtualClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  Notify wake;
  using R = std::variant<std::optional<int>, std::monostate, std::monostate>;
  auto pick = [&]() { return select(on_recv(rx), on_notify(wake), on_deadline(clock, clock.now() + 10s)); };

  auto waiting = spawn(rt.executor(), pick());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(tx.try_send(5).has_value());
  auto r = run(waiting.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, R(std::in_place_index<0>, 5));
  EXPECT_EQ(clock.sleepers(), 0u);  // the timer wait was withdrawn

  waiting = spawn(rt.executor(), pick());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  EXPECT_EQ(run(waiting.join())->index(), 2u);

  // Every branch ready: each start branch takes from its own source and leaves the others.
  for (std::size_t first = 0; first < 3; ++first) {
    ASSERT_TRUE(tx.try_send(7).has_value());
    wake.notify_one();
    auto deadline = clock.now();
    auto got = run(select_from(first, on_recv(rx), on_notify(wake), on_deadline(clock, deadline)));
    EXPECT_EQ(got.index(), first);
    EXPECT_EQ(rx.try_recv().has_value(), first != 0);
    EXPECT_EQ(wake.try_notified(), first != 1);
  }
}

TEST_F(Select, AbortWhileWaitingLosesNothing) {
  VirtualClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  Notify wake;
  auto waiting = spawn(rt.executor(), select(on_recv(rx), on_notify(wake), on_deadline(clock, clock.now() + 1h)));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  waiting.abort();
  EXPECT_TRUE(run(waiting.join()).error().is_aborted());
  EXPECT_EQ(clock.sleepers(), 0u);
  ASSERT_TRUE(tx.try_send(1).has_value());
  wake.notify_one();
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(wake.try_notified());
}

}  // namespace
}  // namespace weftline_async::test
