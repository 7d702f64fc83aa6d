// Notify, semaphore, mutex, watch value and join set.
#include "support.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/join_set.hpp"
#include "weftline_async/mutex.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/timeout.hpp"
#include "weftline_async/watch.hpp"

#include <atomic>
#include <thread>

namespace weftline_async::test {
namespace {

using NotifyTest = RuntimeTest;

TEST_F(NotifyTest, StoresExactlyOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.try_notified());
  EXPECT_FALSE(n.try_notified());

  // Two notifications with nobody waiting wake one waiter; the second waiter stays asleep.
  n.notify_one();
  n.notify_one();
  auto first = spawn(rt.executor(), n.notified());
  run([&]() -> asio::awaitable<void> {
    auto r = co_await first.join();
    EXPECT_TRUE(r.has_value());
  }());
  auto second = spawn(rt.executor(), n.notified());
  run([&]() -> asio::awaitable<void> {
    SystemClock clock(rt.executor());
    co_await clock.sleep_for(10ms);
    EXPECT_FALSE(second.is_finished());
    n.notify_one();  // a waiter is there now: it is woken, nothing is stored
    EXPECT_TRUE((co_await second.join()).has_value());
    EXPECT_FALSE(n.try_notified());
  }());
}

using SemaphoreTest = RuntimeTest;

TEST_F(SemaphoreTest, AbortedTaskReturnsItsPermit) {
  Semaphore sem(1);
  Notify never;
  // One task holds the permit while blocked elsewhere; another waits in the queue.
  auto holder = spawn(rt.executor(), [](Semaphore& s, Notify& n) -> asio::awaitable<void> {
    auto p = co_await s.acquire();
    co_await n.notified();
  }(sem, never));
  run([&]() -> asio::awaitable<void> {
    while (sem.available() != 0) co_await asio::post(asio::use_awaitable);
    auto waiter = spawn(rt.executor(), sem.acquire());
    while (sem.waiting() == 0) co_await asio::post(asio::use_awaitable);
    waiter.abort();  // the queued request goes away without taking anything
    EXPECT_TRUE((co_await waiter.join()).error().is_aborted());
    holder.abort();  // the held permit comes back
    EXPECT_TRUE((co_await holder.join()).error().is_aborted());
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_TRUE(sem.try_acquire().has_value());
  }());
}

TEST_F(SemaphoreTest, AcquireManyGivesUpAtItsLimitOnVirtualClock) {
  VirtualClock clock;
  Semaphore sem(3);
  auto held = sem.try_acquire(2);
  ASSERT_TRUE(held);
  auto want = spawn(rt.executor(), sem.acquire_many(2, 30s, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(29s);
  EXPECT_FALSE(want.is_finished());
  // A smaller request queued behind it is not let through ahead of it.
  EXPECT_FALSE(sem.try_acquire(1).has_value());
  clock.advance(1s);
  auto r = run(want.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), AcquireError::TimedOut);
  EXPECT_EQ(sem.available(), 1u);  // the gave-up request holds nothing

  // Within the limit it succeeds, and the permits come back with the owner.
  auto ok = spawn(rt.executor(), sem.acquire_many(3, 30s, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  held.reset();
  auto got = run(ok.join());
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->count(), 3u);
  EXPECT_EQ(sem.available(), 0u);
  got->value().release();
  EXPECT_EQ(sem.available(), 3u);
}

TEST_F(SemaphoreTest, HeadRequestCancelledLetsSmallerOnesThrough) {
  Semaphore sem(1);
  auto held = sem.try_acquire(1);
  auto big = spawn(rt.executor(), sem.acquire_n(2));
  // Each request must be queued before the next step; waiting on the queue, not on time,
  // keeps the order on a slow machine.
  auto queued = [&](std::size_t n) {
    while (sem.waiting() < n) std::this_thread::yield();
  };
  queued(1);
  auto small = spawn(rt.executor(), sem.acquire_n(1));
  queued(2);
  held.reset();  // one free permit: not enough for the head request
  EXPECT_EQ(sem.waiting(), 2u);
  EXPECT_FALSE(small.is_finished());
  big.abort();
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await small.join()).has_value());
    (void)co_await big.join();
  }());
}

using MutexTest = RuntimeTest;

TEST_F(MutexTest, ExcludesAcrossAwaitsAndUnlocksOnAbort) {
  Mutex m;
  int inside = 0, max_inside = 0, total = 0;
  JoinSet<void> set;
  for (int t = 0; t < 8; ++t) {
    set.spawn(rt.executor(), [](Mutex& mx, int& in, int& mx_in, int& tot) -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto g = co_await mx.lock();
        mx_in = std::max(mx_in, ++in);
        co_await asio::post(asio::use_awaitable);  // hold it across a suspension
        ++tot;
        --in;
      }
    }(m, inside, max_inside, total));
  }
  run([&]() -> asio::awaitable<void> {
    while (auto r = co_await set.join_next()) EXPECT_TRUE(r->has_value());
  }());
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 400);

  Notify never;
  auto holder = spawn(rt.executor(), [](Mutex& mx, Notify& n) -> asio::awaitable<void> {
    auto g = co_await mx.lock();
    co_await n.notified();
  }(m, never));
  run([&]() -> asio::awaitable<void> {
    while (auto g = m.try_lock()) co_await asio::post(asio::use_awaitable);
    holder.abort();
    (void)co_await holder.join();
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

using WatchTest = RuntimeTest;

TEST_F(WatchTest, ChangedThenSenderGone) {
  auto [tx, rx] = make_watch<int>(0);
  auto rx2 = rx;
  EXPECT_EQ(rx.borrow(), 0);
  auto waiting = spawn(rt.executor(), rx2.changed());
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(run(waiting.join()).value());
  EXPECT_EQ(rx2.borrow(), 2);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await rx.changed());  // both sends seen as one change
    EXPECT_EQ(rx.borrow(), 2);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 2);  // the last value stays readable
  }());
}

using JoinSetTest = RuntimeTest;

TEST_F(JoinSetTest, NextFinishedFirstAndDestructionAborts) {
  VirtualClock clock;
  Notify never;
  std::atomic<int> ended{0};
  struct CountEnd {
    std::atomic<int>* n;
    ~CountEnd() { ++*n; }
  };
  {
    JoinSet<int> set;
    for (int secs : {3, 1, 2}) {
      set.spawn(rt.executor(), [](Clock& c, int s) -> asio::awaitable<int> {
        co_await c.sleep_for(std::chrono::seconds(s));
        co_return s;
      }(clock, secs));
    }
    ASSERT_TRUE(clock.wait_for_sleepers(3));
    for (int want : {1, 2, 3}) {
      clock.advance(1s);
      auto r = run(set.join_next());
      ASSERT_TRUE(r && r->has_value());
      EXPECT_EQ(**r, want);
    }
    EXPECT_FALSE(run(set.join_next()).has_value());
    for (int i = 0; i < 2; ++i) {
      set.spawn(rt.executor(), [](Notify& n, std::atomic<int>& e) -> asio::awaitable<int> {
        CountEnd c{&e};
        co_await n.notified();
        co_return 0;
      }(never, ended));
    }
  }
  while (ended.load() != 2) std::this_thread::yield();
}

using TimeoutTest = RuntimeTest;

TEST_F(TimeoutTest, ValueOrTimedOut) {
  VirtualClock clock;
  Notify n;
  n.notify_one();
  auto fast = run(timeout(clock, 1s, n.notified()));
  EXPECT_TRUE(fast.has_value());
  auto slow = spawn(rt.executor(), timeout(clock, 5s, n.notified()));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  auto r = run(slow.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  n.notify_one();  // the cancelled wait is gone: the permit is stored
  EXPECT_TRUE(n.try_notified());
}

}  // namespace
}  // namespace weftline_async::test
