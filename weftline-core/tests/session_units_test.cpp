// The send queue, the attempts table and the duplicate arbiter.
#include <gtest/gtest.h>

#include "session_support.hpp"
#include "weftline_async/oneshot.hpp"
#include "weftline_core/session/attempts.hpp"
#include "weftline_core/session/duplicates.hpp"
#include "weftline_core/session/sendq.hpp"

namespace {

using namespace weftline_core::session;
using sendq::SendQueue;
using std::chrono::seconds;

struct Waiter {
  std::optional<weftline_async::OneshotReceiver<std::uint8_t>> rx;
  std::optional<sendq::Reply> take() {
    auto [tx, r] = weftline_async::make_oneshot<std::uint8_t>();
    rx.emplace(std::move(r));
    return std::move(tx);
  }
  // 0 while unanswered.
  std::uint8_t answer() {
    auto r = rx->try_recv();
    return r ? *r : 0;
  }
};

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 0) { return std::vector<std::uint8_t>(n, fill); }

// Marks everything it takes as written, as a stream that keeps up would.
std::vector<std::uint32_t> drain(SendQueue& q) {
  std::vector<std::uint32_t> streams;
  while (auto item = q.next_to_seal()) {
    streams.push_back(item->stream);
    q.on_written(item->bytes.size());
  }
  return streams;
}

TEST(SendQueue, OneChunkIsAlwaysAdmittedTheNextWaitsForBudget) {
  SendQueue q;
  Waiter a, b;
  q.push_data(a.take(), bytes(9 * 1024 * 1024), 1);
  EXPECT_EQ(a.answer(), 255);
  q.push_data(b.take(), bytes(10), 1);
  EXPECT_EQ(b.answer(), 0);
  auto [tx, rx] = weftline_core::test::transport_pair();
  auto first = q.next_to_seal();
  ASSERT_TRUE(first);
  ASSERT_TRUE(q.seal(tx, std::move(*first)));
  EXPECT_TRUE(q.flush_needed());
  const std::size_t sealed = q.unwritten().size();
  EXPECT_EQ(sealed, 9u * 1024 * 1024 + 18 * 145);  // 145 records of at most 65,519 bytes
  q.on_written(sealed - 1);
  EXPECT_EQ(b.answer(), 0);
  q.on_written(1);
  EXPECT_EQ(b.answer(), 255);
  EXPECT_EQ(q.in_flight(), 10u);
}

TEST(SendQueue, AChunkKeptApartFromItsHeadCountsAndSealsAsOneFrame) {
  SendQueue q;
  Waiter a, b;
  q.push_data(a.take(), bytes(31, 1), 1, bytes(9 * 1024 * 1024, 2));
  q.push_data(b.take(), bytes(10), 1);
  EXPECT_EQ(b.answer(), 0);
  auto [tx, rx] = weftline_core::test::transport_pair();
  ASSERT_TRUE(q.seal(tx, std::move(*q.next_to_seal())));
  const auto wire = q.unwritten();
  EXPECT_EQ(wire.size(), weftline_crypto::noise::Transport::enveloped_size(31 + 9 * 1024 * 1024));
  std::vector<std::uint8_t> plain;
  for (std::size_t at = 0; at < wire.size();) {
    const std::size_t len = static_cast<std::size_t>(wire[at]) << 8 | wire[at + 1];
    ASSERT_TRUE(rx.open_record_into(wire.subspan(at + 2, len), plain));
    at += 2 + len;
  }
  auto frame = bytes(31, 1);
  frame.resize(31 + 9 * 1024 * 1024, 2);
  EXPECT_EQ(plain, frame);
  q.on_written(wire.size() - 1);
  EXPECT_EQ(b.answer(), 0);
  q.on_written(1);
  EXPECT_EQ(b.answer(), 255);
}

TEST(SendQueue, ReadyDataWaitsWhileASealedBacklogIsAboveHighWater) {
  SendQueue q;
  auto [tx, rx] = weftline_core::test::transport_pair();
  q.push_data(std::nullopt, bytes(300'000), 1);
  q.push_data(std::nullopt, bytes(10), 1);
  ASSERT_TRUE(q.seal(tx, std::move(*q.next_to_seal())));
  EXPECT_FALSE(q.next_to_seal());  // 300 KB sealed and unwritten
  q.push_control(bytes(20), 0, false);
  EXPECT_TRUE(q.next_to_seal());  // control still goes
  q.on_written(100'000);
  EXPECT_TRUE(q.next_to_seal());
}

TEST(SendQueue, ControlFramesOvertakeDataAndStreamEndsDropObsoleteData) {
  SendQueue q;
  Waiter w5, w7;
  q.push_data(std::nullopt, bytes(4 * 1024 * 1024), 5);
  q.push_data(std::nullopt, bytes(4 * 1024 * 1024), 7);
  q.push_data(w5.take(), bytes(1024), 5);
  q.push_data(w7.take(), bytes(1024), 7);
  EXPECT_EQ(w5.answer(), 0);
  q.push_control(bytes(12), 0, false);
  // A stream-5 control frame without the end flag waits behind stream 5's chunk.
  q.push_control(bytes(13), 5, false);
  EXPECT_EQ(q.pending_count(), 3u);
  // The end of stream 5 drops its data from both queues; its waiter hears 255.
  q.push_control(bytes(14), 5, true);
  EXPECT_EQ(w5.answer(), 255);
  EXPECT_EQ(w7.answer(), 255);  // admitted once stream 5's bytes left the budget
  // Stream 5's two control frames follow what was admitted before them.
  EXPECT_EQ(drain(q), (std::vector<std::uint32_t>{0, 7, 7, 5, 5}));
}

TEST(SendQueue, DroppingAnswersWaitersWith14) {
  Waiter a, b;
  {
    SendQueue q;
    q.push_data(std::nullopt, bytes(8 * 1024 * 1024), 1);
    q.push_data(a.take(), bytes(10), 1);
    q.push_data(b.take(), bytes(10), 3);
  }
  EXPECT_EQ(a.answer(), 14);
  EXPECT_EQ(b.answer(), 14);
}

TEST(Attempts, WinnerLoserCancellationAndIds) {
  attempts::Attempts t;
  EXPECT_EQ(t.begin("p", false), 1u);
  EXPECT_EQ(t.begin("q", false), 2u);
  EXPECT_EQ(t.begin("p", true), std::nullopt);
  EXPECT_EQ(t.begin("p", false), 3u);
  auto others = t.handshake_complete("p", 3);
  ASSERT_TRUE(others);
  EXPECT_EQ(*others, std::vector<std::uint64_t>{1});
  EXPECT_EQ(t.handshake_complete("p", 1), std::nullopt);  // lost
  EXPECT_TRUE(t.on_established("p").empty());             // the winner stays
  t.finish("p", 3);
  t.finish("p", 99);
  EXPECT_EQ(t.on_established("q"), std::vector<std::uint64_t>{2});
  EXPECT_EQ(t.peers(), 0u);
}

TEST(Arbiter, PreferenceOrderAndDeadlines) {
  using duplicates::Arbiter;
  using duplicates::Sess;
  const machine::Instant t0{seconds(1000)};
  EXPECT_TRUE(duplicates::prefer_dialed("aa", "ab"));
  EXPECT_TRUE(duplicates::prefer_dialed("a", "ab"));
  EXPECT_FALSE(duplicates::prefer_dialed("b", "a"));

  {  // two accepted sessions: the older closes with 8
    Arbiter a(false);
    a.add({t0, t0, 1, false, false});
    a.add({t0 + seconds(1), t0 + seconds(1), 2, false, false});
    EXPECT_EQ(a.evaluate(t0 + seconds(1)), (std::vector<duplicates::CloseOrder>{{1, 8}}));
    EXPECT_EQ(a.send_session(), 2u);
  }
  {  // smaller id, dialed after accepted within 15 s: the accepted closes at once
    Arbiter a(true);
    a.add({t0, t0, 1, false, false});
    a.add({t0 + seconds(2), t0 + seconds(2), 2, true, false});
    EXPECT_EQ(a.send_session(), 2u);
    EXPECT_EQ(a.evaluate(t0 + seconds(2)), (std::vector<duplicates::CloseOrder>{{1, 8}}));
  }
  {  // exactly 15 s apart counts as within; more than 15 s closes the older
    Arbiter a(true);
    a.add({t0, t0, 1, true, false});
    a.add({t0 + seconds(16), t0 + seconds(16), 2, false, false});
    EXPECT_EQ(a.evaluate(t0 + seconds(16)), (std::vector<duplicates::CloseOrder>{{1, 8}}));
  }
  {  // larger id: both kept while busy; it sends on what the other side dialed
    Arbiter a(false);
    a.add({t0, t0, 1, true, false});
    a.add({t0 + seconds(15), t0 + seconds(15), 2, false, false});
    EXPECT_EQ(a.send_session(), 2u);
    a.frame_seen(1, t0 + seconds(20));
    a.frame_seen(2, t0 + seconds(20));
    EXPECT_TRUE(a.evaluate(t0 + seconds(21)).empty());
    EXPECT_EQ(a.next_deadline(), t0 + seconds(35));
    // idle: the quieter one closes with 7, never the last
    a.frame_seen(2, t0 + seconds(30));
    EXPECT_EQ(a.evaluate(t0 + seconds(35)), (std::vector<duplicates::CloseOrder>{{1, 7}}));
    EXPECT_TRUE(a.evaluate(t0 + seconds(100)).empty());
    EXPECT_FALSE(a.next_deadline());
    EXPECT_FALSE(a.remove(2));
  }
}

// A peer that restarted brings up a new session while the old one stays silent: the old one is
// dropped as dead one answer time after the new one came up, whichever direction either has and
// whether or not another rule had already closed it; an old one that answers is kept for the
// ordinary rules.
TEST(Arbiter, AnOlderSessionSilentOnceANewerOneIsUpIsDroppedAsDead) {
  using duplicates::Arbiter;
  using duplicates::CloseOrder;
  using std::chrono::milliseconds;
  const machine::Instant t0{seconds(1000)};
  const auto up = t0 + seconds(5);  // the new session
  struct Case {
    const char* name;
    bool prefer_dialed;
    bool old_dialed;
    bool new_dialed;
  };
  for (const Case& c : {Case{"crossed, smaller id", true, true, false}, Case{"crossed, larger id", false, true, false},
                        Case{"crossed the other way", false, false, true}, Case{"both dialed", true, true, true}}) {
    SCOPED_TRACE(c.name);
    Arbiter a(c.prefer_dialed, seconds(15), milliseconds(1000));
    a.add({t0, t0, 1, c.old_dialed, false});
    a.frame_seen(1, t0 + seconds(3));
    a.add({up, up, 2, c.new_dialed, false});
    EXPECT_EQ(a.next_deadline(), up + milliseconds(1000));
    EXPECT_TRUE(a.evaluate(up + milliseconds(999)).empty());
    EXPECT_EQ(a.evaluate(up + milliseconds(1000)), (std::vector<CloseOrder>{{1, 7, true}}));
    EXPECT_EQ(a.send_session(), 2u);
    EXPECT_TRUE(a.evaluate(up + seconds(30)).empty());
  }
  {  // both accepted: the older closes as a duplicate at once, and goes as dead if it stays silent
    Arbiter a(false, seconds(15), milliseconds(1000));
    a.add({t0, t0, 1, false, false});
    a.add({up, up, 2, false, false});
    EXPECT_EQ(a.evaluate(up), (std::vector<CloseOrder>{{1, 8}}));
    EXPECT_EQ(a.next_deadline(), up + milliseconds(1000));
    EXPECT_EQ(a.evaluate(up + milliseconds(1000)), (std::vector<CloseOrder>{{1, 7, true}}));
    EXPECT_FALSE(a.next_deadline());
  }
  {  // a closing older session whose peer is still there runs out its close
    Arbiter a(false, seconds(15), milliseconds(1000));
    a.add({t0, t0, 1, false, false});
    a.add({up, up, 2, false, false});
    EXPECT_EQ(a.evaluate(up), (std::vector<CloseOrder>{{1, 8}}));
    a.frame_seen(1, up + milliseconds(10));
    EXPECT_TRUE(a.evaluate(up + seconds(20)).empty());
  }
  {  // an older session that answers stays under the ordinary rules
    Arbiter a(true, seconds(15), milliseconds(1000));
    a.add({t0, t0, 1, true, false});
    a.add({up, up, 2, false, false});
    a.frame_seen(1, up + milliseconds(20));
    EXPECT_EQ(a.evaluate(up + milliseconds(1000)), (std::vector<CloseOrder>{{2, 8}}));
    EXPECT_EQ(a.send_session(), 1u);
  }
}

}  // namespace
