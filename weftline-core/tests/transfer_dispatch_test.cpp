// How the transfer engine dispatches inbound frames, where the order or the code of what it
// answers matters: a failed receiver step's cancel, the kick of an acknowledgement ahead of its
// own results, a reply handled before its offer's stream is recorded, and the receiver's final
// answer arriving after its stream closed. One engine; its peer is played by the test through hub
// events.
#include <gtest/gtest.h>

#include "transfer_engine_support.hpp"

namespace weftline_core::test::transfer {
namespace {

using weftline_protocol::stream::Received;

class TransferDispatch : public EngineTest {
 protected:
  const std::string z = peer_of('z');
};

// A receiver step that fails answers the stream's sender with a cancel of code 302, on that
// stream, ending it: an offer from a peer that is not trusted, data whose step stops at its crash
// point, and an end of data that the database refuses to record (it would have been cancelled
// with 202).
TEST_F(TransferDispatch, AFailedReceiverStepCancelsItsStreamWith302) {
  struct Case {
    const char* what;
    bool trusted;
    std::function<msg::Message(Node&)> fail;  // after the offer was accepted: the failing frame
  };
  const TransferIdBytes tid = tid_of(4);
  const auto bytes = pattern(200'000);
  const std::vector<Case> cases = {
      {"an offer from a peer that is not trusted", false, nullptr},
      {"data that stops at its crash point", true,
       [&](Node& n) {
         n.dev.crash->arm(model::CrashPoint::MidChunk);
         return msg::Message(msg::TransferData{0, {bytes.begin(), bytes.begin() + 65536}});
       }},
      {"an early end of data, not recorded", true,
       [tid](Node& n) {
         n.dev.sql("CREATE TRIGGER refuse BEFORE UPDATE ON incoming_transfers BEGIN SELECT RAISE(ABORT, 'no'); END");
         return msg::Message(msg::TransferDone{tid});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Node b('b', rt, clock);
    if (c.trusted) b.dev.add_peer(z);
    run(b.te->on_hub_event(up(z)));
    inbound(b, z, offer_for(tid, bytes), 9, 0, Received::Opened);
    std::vector<std::string> expected = {"stream 37 code=302 flag=1"};
    if (c.trusted) {
      ASSERT_TRUE(b.hub.wait_for(1));
      ASSERT_EQ(b.hub.lines(), std::vector<std::string>{"stream 33 offset=0 flag=0"});
      inbound(b, z, c.fail(b), 9);
      expected.insert(expected.begin(), "stream 33 offset=0 flag=0");
    }
    ASSERT_TRUE(b.hub.wait_for(expected.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(b.hub.lines(), expected);
    EXPECT_EQ(b.hub.streams().back(), 9U);
    EXPECT_EQ(b.hub.targets().back(), "session 7");
  }
}

// The kick of an acknowledgement is queued ahead of the acknowledgement's own results, so the
// data it allows starts even while those results wait at the hub. Here the first answer after a
// back-off lets the sender offer a second file, and the hub holds that offer's open.
TEST_F(TransferDispatch, AnAcknowledgementsKickGoesAheadOfItsResults) {
  Node a('a', rt, clock);
  a.dev.add_peer(z);
  run(a.te->on_hub_event(up(z)));
  constexpr std::size_t kSize = 600'000;
  write_bytes(a.dev.dir.path() / "one", pattern(kSize, 1));
  auto one = run(a.te->add_file(z, a.dev.dir.path() / "one"));
  ASSERT_TRUE(one);
  ASSERT_TRUE(a.hub.wait_for(1));
  // The offer's stream fails: the peer is backed off, and a file added meanwhile waits. The
  // stream the hub opened may not be recorded yet; the error then waits for that record.
  inbound(a, z, msg::ErrorReport{5, false, std::nullopt}, 1);
  ASSERT_TRUE(eventually([&] { return out_state(a, *one) == model::OutState::Queued; }));
  write_bytes(a.dev.dir.path() / "two", pattern(1000, 2));
  a.dev.clock->ms += 1000;  // queued after the first
  auto two = run(a.te->add_file(z, a.dev.dir.path() / "two"));
  ASSERT_TRUE(two);
  ASSERT_TRUE(eventually([&] { return out_state(a, *two) == model::OutState::Queued; }));
  // Once the back-off has passed, the first file alone is offered again (on stream 3). Time
  // stops once it is offered: more of it would time the offer out while its open is on its way
  // to the hub, and offer the file once more.
  for (int i = 0; i < 4 * 3600 && out_state(a, *one) != model::OutState::Offered; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(a.hub.wait_for(2));
  ASSERT_EQ(out_state(a, *two), model::OutState::Queued);

  a.hub.park(LoopHub::Park::Opens);
  inbound(a, z, msg::TransferAnswer{*one, 0}, 3);
  // The open stays held until the release below, so the data got out past it; which of the
  // two reached the hub first is not ordered.
  EXPECT_TRUE(eventually([&] { return a.hub.data_bytes.load() == kSize; }));
  EXPECT_TRUE(eventually([&] { return a.hub.parked() == 1U; }));
  a.hub.release();
  ASSERT_TRUE(a.hub.wait_for(3));
  EXPECT_EQ(a.hub.lines(), (std::vector<std::string>{"open", "open", "open"}));
  EXPECT_EQ(out_state(a, *two), model::OutState::Offered);
}

// The peer's reply on an offer's stream may be handled before the stream the hub opened for that
// offer is recorded: the hub's answer to the open and the peer's reply come by different paths.
// Here the hub holds the open's answer while the reply is handled. A stream error on that stream
// still queues the offer again, once the stream is recorded; an error on a stream that no offer
// was opened on leaves the offer alone; and a not-found cancel, which offers the file again at
// once, leaves the late record to the old offer, so the new offer's answer starts its data.
TEST_F(TransferDispatch, AReplyAheadOfItsStreamsRecordReachesItsOwnOffer) {
  struct Case {
    const char* what;
    std::function<msg::Message(TransferIdBytes)> reply;
    std::uint32_t on;             // the reply's stream; the hub opens streams 1, 3, ...
    std::size_t opens;            // at the hub after the release
    std::uint32_t answer_stream;  // where the offer is answered afterwards; 0: queued again
  };
  const auto error = [](TransferIdBytes) { return msg::Message(msg::ErrorReport{5, false, std::nullopt}); };
  const auto not_found = [](TransferIdBytes tid) { return msg::Message(msg::TransferCancel{tid, 200, std::nullopt}); };
  const std::vector<Case> cases = {
      {"a stream error", error, 1, 1, 0},
      {"an error on another stream", error, 3, 1, 1},
      {"a not-found cancel", not_found, 1, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Node a('a', rt, clock);
    a.dev.add_peer(z);
    run(a.te->on_hub_event(up(z)));
    a.hub.park(LoopHub::Park::Opens);
    write_bytes(a.dev.dir.path() / "f", pattern(1000));
    auto tid = run(a.te->add_file(z, a.dev.dir.path() / "f"));
    ASSERT_TRUE(tid);
    ASSERT_TRUE(eventually([&] { return a.hub.parked() == 1U; }));
    inbound(a, z, c.reply(*tid), c.on, 1);
    a.hub.release();
    ASSERT_TRUE(a.hub.wait_for(c.opens));
    if (c.answer_stream == 0) {
      EXPECT_TRUE(eventually([&] { return out_state(a, *tid) == model::OutState::Queued; }));
      continue;
    }
    inbound(a, z, msg::TransferAnswer{*tid, 0}, c.answer_stream);
    EXPECT_TRUE(eventually([&] { return a.hub.data_bytes.load() == 1000; }));
    EXPECT_EQ(out_state(a, *tid), model::OutState::Sending);
    EXPECT_EQ(a.hub.lines().size(), c.opens) << testing::PrintToString(a.hub.lines());
  }
}

// A stale delivery (its stream already closed) reaches only the sender's final answer: frames
// that would cancel, pause, fail or re-answer a known transfer waiting for that answer are
// dropped, and the final answer completes it.
TEST_F(TransferDispatch, ALateFinalAnswerCompletesAKnownTransfer) {
  Node a('a', rt, clock);
  a.dev.add_peer(z);
  run(a.te->on_hub_event(up(z)));
  write_bytes(a.dev.dir.path() / "f", pattern(1000));
  auto tid = run(a.te->add_file(z, a.dev.dir.path() / "f"));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(a.hub.wait_for(1));
  inbound(a, z, msg::TransferAnswer{*tid, 0}, 1);
  ASSERT_TRUE(eventually([&] { return a.hub.data_bytes.load() == 1000; }));
  inbound(a, z, msg::TransferAnswer{*tid, 1000}, 1);
  ASSERT_EQ(out_state(a, *tid), model::OutState::AwaitingVerify);
  ASSERT_TRUE(a.hub.wait_for(2));
  ASSERT_EQ(a.hub.lines().back(), "stream 36 flag=0");

  struct Stale {
    const char* what;
    msg::Message m;
    std::uint8_t flag;
  };
  std::vector<Stale> dropped;
  dropped.push_back({"cancel", msg::TransferCancel{*tid, 205, std::nullopt}, 1});
  dropped.push_back({"stream error", msg::ErrorReport{5, false, std::nullopt}, 1});
  dropped.push_back({"pause", msg::TransferPause{*tid}, 1});
  dropped.push_back({"answer without offset", msg::TransferAnswer{*tid, std::nullopt}, 1});
  dropped.push_back({"end of data without end of stream", msg::TransferDone{*tid}, 0});
  for (auto& s : dropped) {
    SCOPED_TRACE(s.what);
    inbound(a, z, std::move(s.m), 1, s.flag, Received::Stale);
    EXPECT_EQ(out_state(a, *tid), model::OutState::AwaitingVerify);
  }

  inbound(a, z, msg::TransferDone{*tid}, 1, 1, Received::Stale);
  EXPECT_EQ(out_state(a, *tid), model::OutState::Completed);
  EXPECT_TRUE(publishes(a, model::event::Delivered{z, *tid}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(a.hub.lines().size(), 2U) << testing::PrintToString(a.hub.lines());
}

}  // namespace
}  // namespace weftline_core::test::transfer
