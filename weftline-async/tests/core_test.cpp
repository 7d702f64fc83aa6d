// Runtime, tasks, spawn_blocking and the clocks.
#include "support.hpp"
#include "weftline_async/blocking.hpp"
#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/mutex.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_async/oneshot.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/thread_pool.hpp"
#include "weftline_async/watch.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace weftline_async::test {
namespace {

using Task = RuntimeTest;

TEST_F(Task, JoinGivesValueOrFailure) {
  auto ok = spawn(rt.executor(), []() -> asio::awaitable<int> { co_return 7; }());
  auto bad = spawn(rt.executor(), []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  run([&]() -> asio::awaitable<void> {
    auto a = co_await ok.join();
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, 7);
    EXPECT_TRUE(ok.is_finished());
    auto again = co_await ok.join();
    EXPECT_FALSE(again.has_value());

    auto b = co_await bad.join();
    CO_ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().is_failed());
    EXPECT_EQ(b.error().message, "boom");
  }());
}

TEST_F(Task, AbortReachesTaskBlockedInPrimitive) {
  Notify never;
  SystemClock clock(rt.executor());
  auto blocked = spawn(rt.executor(), never.notified());
  auto sleeping = spawn(rt.executor(), clock.sleep_for(1h));
  run([&]() -> asio::awaitable<void> {
    co_await clock.sleep_for(5ms);
    EXPECT_FALSE(blocked.is_finished());
    blocked.abort();
    sleeping.abort();
    std::array<TaskHandle<void>*, 2> both{&blocked, &sleeping};
    for (auto* t : both) {
      auto r = co_await t->join();
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is_aborted());
      EXPECT_EQ(r.error().message, kTaskAborted);
    }
    // The aborted waiter left no trace: the next notification is stored for a new waiter.
    never.notify_one();
    EXPECT_TRUE(never.try_notified());
  }());
}

TEST_F(Task, AbortAfterFinishKeepsResultAndDroppedHandleDetaches) {
  Notify done;
  auto finished = spawn(rt.executor(), []() -> asio::awaitable<int> { co_return 1; }());
  {
    auto detached = spawn(rt.executor(), [](Notify& n) -> asio::awaitable<void> {
      n.notify_one();
      co_return;
    }(done));
  }
  run([&]() -> asio::awaitable<void> {
    co_await done.notified();  // the dropped handle's task still ran
    while (!finished.is_finished()) co_await asio::post(asio::use_awaitable);
    finished.abort();
    auto r = co_await finished.join();
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 1);
  }());
}

// An abort can leave a task's cancellation state cancelled where its body never sees it (after
// the body's last wait). Asio's spawned coroutine, when the task never switched context, awaits
// once more after the task; under that state the await threw out of io_context::run, where
// nothing catches it, and the program ended. The body here cancels its own state and returns
// without waiting: the task keeps its value.
TEST_F(Task, ACancellationTheBodyNeverSawDoesNotEndTheProgram) {
  using State = detail::TaskState<int>;
  auto body = [](std::shared_future<std::shared_ptr<State>> self) -> asio::awaitable<int> {
    std::shared_ptr<asio::cancellation_signal> signal;
    {
      const auto state = self.get();
      std::lock_guard lock(state->mutex);
      signal = state->signal;
    }
    signal->emit(asio::cancellation_type::terminal);  // on the task's strand, as an abort is
    co_return 5;
  };
  std::promise<std::shared_ptr<State>> own;
  auto st = detail::start_task<int>(rt.executor(), body(own.get_future().share()));
  own.set_value(st);
  TaskHandle<int> task(st);
  auto r = run(task.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
}

// Waits in `wait`; counts its own end, however it comes.
// A task spawned on its parent's own executor takes turns with the parent on the parent's
// strand; one spawned on the root executor runs while the parent still holds its thread.
TEST_F(Task, OnlyTheRootExecutorRunsAChildBesideItsParent) {
  for (const bool root : {false, true}) {
    SCOPED_TRACE(root ? "root executor" : "parent's strand");
    auto ran = std::make_shared<std::promise<void>>();
    auto parent = spawn(rt.executor(), [](bool on_root, std::shared_ptr<std::promise<void>> done) -> asio::awaitable<bool> {
      auto own = co_await asio::this_coro::executor;
      auto ex = on_root ? root_executor(own) : own;
      if (on_root && ex.target<asio::strand<asio::any_io_executor>>() != nullptr) co_return false;
      auto child = spawn(ex, [](std::shared_ptr<std::promise<void>> r) -> asio::awaitable<void> {
        // The start may run inline on the parent's thread; what follows a yield may not.
        auto mine = co_await asio::this_coro::executor;
        co_await asio::post(mine, asio::use_awaitable);
        r->set_value();
      }(done));
      // Holds the strand (and a worker) without yielding, for a bounded time: long where the
      // child is expected, short where it must not come.
      const auto bound = on_root ? std::chrono::milliseconds(10'000) : std::chrono::milliseconds(300);
      co_return done->get_future().wait_for(bound) == std::future_status::ready;
    }(root, ran));
    EXPECT_EQ(block_on(rt.executor(), parent.join()).value_or(!root), root);
  }
}

template <class T>
asio::awaitable<void> wait_in(asio::awaitable<T> wait, std::atomic<int>& ended) {
  struct CountEnd {
    std::atomic<int>& n;
    ~CountEnd() { ++n; }
  } count{ended};
  co_await std::move(wait);
}

TEST(RuntimeShutdown, AbortsTasksWaitingInPrimitivesThatOutliveIt) {
  // The primitives outlive the run time, as members of a longer-lived object may.
  Semaphore sem(0);
  Mutex mutex;
  auto locked = mutex.try_lock();
  auto [otx, orx] = make_oneshot<int>();
  auto [wtx, wrx] = make_watch<int>(0);
  auto [btx, brx] = channel<int>(1);
  ASSERT_TRUE(btx.try_send(0).has_value());
  auto [utx, urx] = unbounded_channel<int>();
  Notify never;
  // A run time that goes on: the join below waits for one of its tasks.
  Runtime other{Runtime::Options{.workers = 1, .blocking_threads = 1}};
  auto elsewhere = spawn(other.executor(), never.notified());
  std::atomic<int> ended{0};
  std::vector<TaskHandle<void>> tasks;
  {
    Runtime rt{Runtime::Options{.workers = 2, .blocking_threads = 1}};
    auto ex = rt.executor();
    tasks.push_back(spawn(ex, wait_in(sem.acquire(), ended)));
    tasks.push_back(spawn(ex, wait_in(mutex.lock(), ended)));
    tasks.push_back(spawn(ex, wait_in(orx.recv(), ended)));
    tasks.push_back(spawn(ex, wait_in(wrx.changed(), ended)));
    tasks.push_back(spawn(ex, wait_in(btx.send(1), ended)));  // the channel is full
    tasks.push_back(spawn(ex, wait_in(urx.recv(), ended)));
    tasks.push_back(spawn(ex, wait_in(never.notified(), ended)));
    tasks.push_back(spawn(ex, wait_in(elsewhere.join(), ended)));
    while (sem.waiting() == 0) std::this_thread::yield();
  }
  EXPECT_EQ(ended.load(), 8);
  for (auto& t : tasks) {
    ASSERT_TRUE(t.is_finished());
    auto r = block_on(other.executor(), t.join());
    EXPECT_TRUE(!r.has_value() && r.error().is_aborted()) << "task " << (&t - tasks.data());
  }
  EXPECT_FALSE(elsewhere.is_finished());  // only the stopped run time's tasks were aborted
  // The aborted waiters left their primitives clean.
  EXPECT_EQ(sem.waiting(), 0u);
  locked.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
  EXPECT_TRUE(otx.send(1).has_value());
}

// Sockets opened from a run time's workers (or a strand over them) belong on its network
// thread, one thread whose work stays there; a bare io_context keeps its own. Stopping the run
// time aborts the network thread's tasks and waits for them as for the workers'.
TEST(NetworkThread, ResolvesFromTheWorkersAndItsTasksEndWhenTheRunTimeStops) {
  asio::io_context bare;
  const asio::any_io_executor bare_ex = bare.get_executor();
  EXPECT_TRUE(network_executor(bare_ex) == bare_ex);

  Runtime rt{Runtime::Options{.workers = 2, .blocking_threads = 1}};
  const auto net = rt.network_executor();
  EXPECT_FALSE(net == rt.executor());
  EXPECT_TRUE(network_executor(rt.executor()) == net);
  EXPECT_TRUE(network_executor(asio::make_strand(rt.executor())) == net);
  EXPECT_TRUE(network_executor(net) == net);

  auto hops = block_on(net, []() -> asio::awaitable<std::vector<std::thread::id>> {
    const auto own = co_await asio::this_coro::executor;
    std::vector<std::thread::id> seen;
    for (int i = 0; i < 8; ++i) {
      co_await asio::post(own, asio::use_awaitable);
      seen.push_back(std::this_thread::get_id());
    }
    co_return seen;
  }());
  ASSERT_EQ(hops.size(), 8u);
  EXPECT_EQ(std::ranges::count(hops, hops.front()), 8);

  Notify never;
  std::atomic<bool> started{false};
  std::atomic<int> ended{0};
  auto waiting = spawn(net, [](Notify& n, std::atomic<bool>& go, std::atomic<int>& end) -> asio::awaitable<void> {
    go = true;
    co_await wait_in(n.notified(), end);
  }(never, started, ended));
  while (!started) std::this_thread::yield();
  rt.stop();
  EXPECT_EQ(ended.load(), 1);  // unwound before stop returned, not when the context goes
  rt.join();
  EXPECT_TRUE(waiting.is_finished());
}

using Blocking = RuntimeTest;

TEST_F(Blocking, ValueVoidAndFailureText) {
  run([&]() -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto v = co_await spawn_blocking(rt, [&] { return std::this_thread::get_id() != caller ? 42 : 0; });
    CO_ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 42);
    bool ran = false;
    auto u = co_await spawn_blocking(rt, [&] { ran = true; });
    EXPECT_TRUE(u.has_value());
    EXPECT_TRUE(ran);
    auto f = co_await spawn_blocking(rt.blocking_executor(), []() -> int { throw std::logic_error("x"); });
    CO_ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().is_failed());
    EXPECT_EQ(f.error().message, "blocking task failed");
  }());
}

TEST_F(Blocking, JobDestroyedUnrunIsAFailedJoin) {
  // What a stopped pool does to a queued job: destroys it without running it.
  auto st = std::make_shared<detail::BlockingState<int>>();
  { detail::BlockingJob<int, int (*)()> job(st, [] { return 1; }); }
  ASSERT_TRUE(st->result.has_value());
  ASSERT_FALSE(st->result->has_value());
  EXPECT_EQ(st->result->error().message, "blocking task failed");
}

TEST_F(Blocking, AbortEndsTheWaitWhileTheJobFinishes) {
  std::atomic<bool> release{false}, job_started{false}, job_done{false};
  auto waiting = spawn(rt.executor(), [](Runtime& r, std::atomic<bool>& go, std::atomic<bool>& started,
                                         std::atomic<bool>& done) -> asio::awaitable<void> {
    co_await spawn_blocking(r, [&go, &started, &done] {
      started = true;
      while (!go) std::this_thread::yield();
      done = true;
    });
  }(rt, release, job_started, job_done));
  // Abort only once the job runs; an abort before it was handed to the pool never starts it.
  while (!job_started) std::this_thread::yield();
  run([&]() -> asio::awaitable<void> {
    waiting.abort();
    auto r = co_await waiting.join();
    EXPECT_TRUE(!r.has_value() && r.error().is_aborted());
    EXPECT_FALSE(job_done);
    release = true;
  }());
  while (!job_done) std::this_thread::yield();
}

// The network thread keeps the process's priority; the workers, the blocking pool and every
// ThreadPool sit a few nice levels below it, however deep the thread that made them.
TEST(NetworkThread, RunsAheadOfTheWorkersAndThePools) {
  const auto nice_of_this_thread = [] { return ::getpriority(PRIO_PROCESS, 0); };
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  ASSERT_EQ(nice_of_this_thread(), base) << "the test runs on the main thread";
  const int behind = std::min(base + 5, 19);
  if (behind == base) GTEST_SKIP() << "the process already runs at the lowest priority";

  Runtime rt{Runtime::Options{.workers = 2, .blocking_threads = 3}};
  // Each of `n` jobs waits for the others, so they run on `n` threads of the executor at once.
  const auto levels_on = [&](const asio::any_io_executor& ex, int n) {
    auto all = std::make_shared<std::latch>(n);
    std::vector<std::future<int>> seen;
    for (int i = 0; i < n; ++i) {
      auto p = std::make_shared<std::promise<int>>();
      seen.push_back(p->get_future());
      asio::post(ex, [=] {
        all->arrive_and_wait();
        p->set_value(nice_of_this_thread());
      });
    }
    std::vector<int> out;
    for (auto& f : seen) out.push_back(f.get());
    return out;
  };
  EXPECT_EQ(levels_on(rt.network_executor(), 1), std::vector<int>{base});
  EXPECT_EQ(levels_on(rt.executor(), 2), std::vector<int>(2, behind));
  EXPECT_EQ(levels_on(rt.blocking_executor(), 3), std::vector<int>(3, behind));
  ThreadPool here(2);
  EXPECT_EQ(levels_on(here.executor(), 2), std::vector<int>(2, behind));
  // Made on a worker, which already sits behind: not pushed further down.
  auto made = std::make_shared<std::promise<std::unique_ptr<ThreadPool>>>();
  auto made_f = made->get_future();
  asio::post(rt.executor(), [made] { made->set_value(std::make_unique<ThreadPool>(2)); });
  auto deeper = made_f.get();
  EXPECT_EQ(levels_on(deeper->executor(), 2), std::vector<int>(2, behind));
  EXPECT_EQ(nice_of_this_thread(), base);
}

using Pool = RuntimeTest;

TEST_F(Pool, RunsAtMostItsThreadsAtOnce) {
  ThreadPool pool(2);
  std::atomic<int> running{0}, most{0};
  run([&]() -> asio::awaitable<void> {
    std::vector<TaskHandle<std::expected<int, JoinError>>> jobs;
    for (int i = 0; i < 8; ++i) {
      jobs.push_back(spawn(rt.executor(), spawn_blocking(pool.executor(), [&, i] {
                             const int now = ++running;
                             int seen = most.load();
                             while (now > seen && !most.compare_exchange_weak(seen, now)) {
                             }
                             std::this_thread::sleep_for(5ms);
                             --running;
                             return i;
                           })));
    }
    for (int i = 0; i < 8; ++i) {
      auto r = co_await jobs[i].join();
      CO_ASSERT_TRUE(r && *r);
      EXPECT_EQ(**r, i);
    }
  }());
  EXPECT_EQ(most.load(), 2);
}

TEST_F(Pool, DroppingItFailsQueuedJobsAndWaitsForTheRunningOne) {
  auto pool = std::make_unique<ThreadPool>(1);
  std::atomic<bool> started{false}, release{false};
  auto first = spawn(rt.executor(), spawn_blocking(pool->executor(), [&] {
                       started = true;
                       while (!release) std::this_thread::yield();
                       return 1;
                     }));
  while (!started) std::this_thread::yield();
  auto second = spawn(rt.executor(), spawn_blocking(pool->executor(), [] { return 2; }));
  // Queued behind the first on the only thread; the drop waits for the first to end.
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    pool.reset();
    dropped = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(dropped);
  release = true;
  dropper.join();
  run([&]() -> asio::awaitable<void> {
    auto a = co_await first.join();
    CO_ASSERT_TRUE(a && a->has_value());
    EXPECT_EQ(**a, 1);
    auto b = co_await second.join();
    CO_ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(b->has_value());
  }());
}

TEST_F(Pool, TheLastOwnerMayLetGoOnThePoolsOwnThread) {
  auto pool = std::make_shared<ThreadPool>(2);
  // The job becomes the last owner only once its post has returned: a poster holds the pool
  // until then (Asio wakes a pool thread after queuing, so a pool ended by the job it was just
  // handed could be destroyed under that wake-up).
  std::latch posted(1);
  std::promise<int> done;
  asio::post(pool->executor(), [held = pool, &posted, &done]() mutable {
    posted.wait();
    held.reset();
    done.set_value(7);
  });
  pool.reset();
  posted.count_down();
  EXPECT_EQ(done.get_future().get(), 7);
}

using Clocks = RuntimeTest;

TEST_F(Clocks, VirtualWaitOf180SecondsTakesMilliseconds) {
  VirtualClock clock;
  auto start_real = std::chrono::steady_clock::now();
  auto t0 = clock.now();
  auto sleeper = spawn(rt.executor(), [](Clock& c) -> asio::awaitable<Clock::time_point> {
    co_await c.sleep_for(180s);
    co_return c.now();
  }(clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(179s);
  EXPECT_FALSE(sleeper.is_finished());
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  auto woke = run(sleeper.join());
  ASSERT_TRUE(woke.has_value());
  EXPECT_EQ(*woke - t0, 180s);
  EXPECT_LT(std::chrono::steady_clock::now() - start_real, 1s);
}

TEST_F(Clocks, VirtualPastDeadlineAndCancelledSleep) {
  VirtualClock clock;
  run(clock.sleep_until(clock.now()));  // a deadline already reached does not wait
  auto sleeper = spawn(rt.executor(), clock.sleep_for(10s));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  sleeper.abort();
  auto r = run(sleeper.join());
  EXPECT_TRUE(!r.has_value() && r.error().is_aborted());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(Clocks, SystemClockSleeps) {
  SystemClock clock(rt.executor());
  auto t0 = clock.now();
  run(clock.sleep_for(20ms));
  EXPECT_GE(clock.now() - t0, 20ms);
}

// Tasks spawned on other threads while the run time stops are aborted, some before their body
// begins; such a task ends as aborted, with nothing thrown where no one catches it (the
// program would end).
TEST(RuntimeShutdown, TasksSpawnedWhileItStopsEndWithoutThrowing) {
  for (int round = 0; round < 200; ++round) {
    auto rt = std::make_unique<Runtime>(Runtime::Options{4, 1});
    const auto ex = rt->executor();
    std::atomic<bool> go{true};
    std::atomic<int> spawned{0};
    std::vector<std::thread> spawners;
    for (int t = 0; t < 3; ++t)
      spawners.emplace_back([&] {
        while (go) {
          (void)spawn(ex, []() -> asio::awaitable<void> {
            auto own = co_await asio::this_coro::executor;
            co_await asio::post(own, asio::use_awaitable);
          }());
          ++spawned;
        }
      });
    while (spawned < 30) std::this_thread::yield();
    std::thread stopper([&] { rt->stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    go = false;
    for (auto& t : spawners) t.join();
    stopper.join();
    rt.reset();
  }
}

}  // namespace
}  // namespace weftline_async::test
