// One-shot and multi-producer channels.
#include "support.hpp"
#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/oneshot.hpp"

#include <string>
#include <thread>

namespace weftline_async::test {
namespace {

using Oneshot = RuntimeTest;

TEST_F(Oneshot, ValueArrivesAcrossTasks) {
  auto [tx, rx] = make_oneshot<std::string>();
  auto sender = spawn(rt.executor(), [](OneshotSender<std::string> s) -> asio::awaitable<void> {
    EXPECT_TRUE(s.send("hello").has_value());
    co_return;
  }(std::move(tx)));
  auto got = run(rx.recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "hello");
}

TEST_F(Oneshot, ReceiverLearnsSenderIsGone) {
  // Dropped while the receiver waits, and dropped before it asks.
  auto [tx, rx] = make_oneshot<int>();
  auto waiting = spawn(rt.executor(), [](OneshotReceiver<int> r) -> asio::awaitable<std::expected<int, RecvError>> {
    co_return co_await r.recv();
  }(std::move(rx)));
  auto owner = spawn(rt.executor(), [](OneshotSender<int> s) -> asio::awaitable<void> {
    SystemClock clock(co_await asio::this_coro::executor);
    co_await clock.sleep_for(2ms);
    (void)s;  // goes without sending when this task ends
  }(std::move(tx)));
  auto r = run(waiting.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), RecvError::Closed);

  auto [tx2, rx2] = make_oneshot<int>();
  EXPECT_EQ(rx2.try_recv().error(), RecvError::Empty);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx2.try_recv().error(), RecvError::Closed);
  EXPECT_EQ(run(rx2.recv()).error(), RecvError::Closed);
}

TEST(OneshotNoRuntime, SendToGoneReceiverGivesValueBack) {
  auto [tx, rx] = make_oneshot<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("kept");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "kept");
}

using Channel = RuntimeTest;

TEST_F(Channel, ClosesWhenLastSenderGoesAfterDraining) {
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<TaskHandle<void>> producers;
  for (int p = 0; p < 4; ++p) {
    producers.push_back(spawn(rt.executor(), [](Sender<int> s, int base) -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE((co_await s.send(base + i)).has_value());
    }(tx, p * 1000)));
  }
  { auto last_local = std::move(tx); }
  auto all = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }());
  EXPECT_EQ(all.size(), 400u);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(ChannelNoRuntime, AnItemSentJustBeforeTheLastSenderGoesIsNeverReportedClosed) {
  // The receiver finds nothing queued; before it asks whether the channel is closed, one item
  // arrives and the last sender goes. That item must still come out.
  int lost = 0;
  for (int round = 0; round < 2'000 && lost == 0; ++round) {
    auto [tx, rx] = unbounded_channel<int>();
    std::thread producer([s = std::move(tx)]() mutable {
      (void)s.try_send(1);
      auto gone = std::move(s);
    });
    int got = 0;
    for (;;) {
      auto r = rx.try_recv();
      if (r) {
        ++got;
      } else if (r.error() == RecvError::Closed) {
        break;
      }
    }
    producer.join();
    lost += 1 - got;
  }
  EXPECT_EQ(lost, 0);
}

TEST_F(Channel, BoundedSendWaitsForRoomInOrder) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  auto full = tx.try_send(3);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().item, 3);

  auto blocked = spawn(rt.executor(), [](Sender<int> s) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await s.send(3)).has_value());
    EXPECT_TRUE((co_await s.send(4)).has_value());
  }(tx));
  run([&]() -> asio::awaitable<void> {
    for (int want = 1; want <= 4; ++want) EXPECT_EQ(co_await rx.recv(), std::optional<int>(want));
  }());
  EXPECT_TRUE(run(blocked.join()).has_value());
}

TEST_F(Channel, ReceiverGoneFailsWaitingAndLaterSends) {
  auto [tx, rx] = channel<std::string>(1);
  EXPECT_TRUE(tx.try_send("a").has_value());
  auto blocked = spawn(rt.executor(), [](Sender<std::string> s) -> asio::awaitable<std::expected<void, SendError<std::string>>> {
    co_return co_await s.send("b");
  }(tx));
  run([&]() -> asio::awaitable<void> {
    SystemClock clock(rt.executor());
    co_await clock.sleep_for(5ms);
    rx.close();
  }());
  auto r = run(blocked.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().is_closed());
  EXPECT_EQ(r->error().item, "b");
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(tx.try_send("c").error().is_closed());
}

TEST_F(Channel, CancelledRecvLeavesItemsInChannel) {
  auto [tx, rx] = unbounded_channel<int>();
  auto recv_task = spawn(rt.executor(), rx.recv());
  run([&]() -> asio::awaitable<void> {
    SystemClock clock(rt.executor());
    co_await clock.sleep_for(2ms);
    recv_task.abort();
    (void)co_await recv_task.join();
  }());
  ASSERT_TRUE(tx.try_send(9).has_value());
  EXPECT_EQ(rx.try_recv().value(), 9);
}

}  // namespace
}  // namespace weftline_async::test
