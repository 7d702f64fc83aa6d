// The transfer engine over real state.db files and folders: a hub stand-in that records every
// command it gets and, when two engines are linked, hands each message to the other engine as
// the session hub would deliver it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "transfer_engine_support.hpp"

namespace weftline_core::test::transfer {
namespace {

// The test's virtual clock, counting the waits started on it.
class CountingClock final : public weftline_async::Clock {
 public:
  explicit CountingClock(std::shared_ptr<weftline_async::VirtualClock> inner) : inner_(std::move(inner)) {}
  time_point now() const override { return inner_->now(); }
  void start_wait(time_point deadline, std::shared_ptr<Waiter> w, boost::asio::cancellation_slot slot) override {
    waits.fetch_add(1);
    inner_->start_wait(deadline, std::move(w), slot);
  }
  std::atomic<int> waits{0};

 private:
  std::shared_ptr<weftline_async::VirtualClock> inner_;
};

TEST_F(EngineTest, AFileTravelsWholeInAutoMode) {
  Node a('a', rt, clock), b('b', rt, clock);
  a.dev.add_peer(b.dev.self_id);
  b.dev.add_peer(a.dev.self_id, "auto");
  link(a, b);
  const auto bytes = pattern(3 * 1024 * 1024 + 123);
  write_bytes(a.dev.dir.path() / "photo.bin", bytes);

  auto tid = run(a.te->add_file(b.dev.self_id, a.dev.dir.path() / "photo.bin"));
  ASSERT_TRUE(tid) << tid.error().message();
  ASSERT_TRUE(eventually([&] {
    return out_state(a, *tid) == model::OutState::Completed &&
           in_state(b, a.dev.self_id, *tid) == model::InState::Completed;
  })) << testing::PrintToString(a.hub.lines())
      << testing::PrintToString(b.hub.lines());
  EXPECT_EQ(b3(read_bytes(b.dev.incoming() / "photo.bin")), b3(bytes));
  EXPECT_TRUE(no_staging(b.dev.incoming()));
  EXPECT_GE(a.te->revision(), 1U);
  EXPECT_GE(b.te->revision(), 1U);
  // The offer went out on a stream of its own; the receiver's final answer ends its stream.
  EXPECT_EQ(a.hub.lines().front(), "open");
  EXPECT_EQ(b.hub.lines().back(), "stream 36 flag=1");
}

TEST_F(EngineTest, AskModeWaitsForAcceptanceIntoTheFolderOfTheRulesThen) {
  Node a('a', rt, clock), b('b', rt, clock);
  a.dev.add_peer(b.dev.self_id);
  b.dev.add_peer(a.dev.self_id, "ask");
  link(a, b);
  const auto bytes = pattern(1024 * 1024 + 5, 11);
  write_bytes(a.dev.dir.path() / "notes.txt", bytes);

  auto tid = run(a.te->add_file(b.dev.self_id, a.dev.dir.path() / "notes.txt"));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(eventually([&] {
    auto row = run(b.te->incoming(a.dev.self_id, *tid));
    return row && row->has_value();
  }));
  EXPECT_EQ(in_state(b, a.dev.self_id, *tid), model::InState::PendingAccept);
  auto offered = block_on(rt.executor(), b.events->recv());
  ASSERT_TRUE(offered);
  EXPECT_TRUE(std::holds_alternative<model::event::Offered>(*offered));

  // New rules: an acceptance without a destination takes the new folder, created on demand.
  const path later = b.dev.dir.path() / "later";
  ASSERT_TRUE(run(b.te->set_receiver_rules({later, b.dev.margin})));
  ASSERT_TRUE(run(b.te->accept(a.dev.self_id, *tid, std::nullopt)));
  ASSERT_TRUE(eventually([&] { return out_state(a, *tid) == model::OutState::Completed; }))
      << testing::PrintToString(a.hub.lines()) << testing::PrintToString(b.hub.lines());
  EXPECT_EQ(b3(read_bytes(later / "notes.txt")), b3(bytes));
  EXPECT_FALSE(std::filesystem::exists(b.dev.incoming() / "notes.txt"));
  // The acceptance answered with a readiness message on the control stream.
  const auto lines = b.hub.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "send 39"), lines.end());
}

TEST_F(EngineTest, UserOperationsTakeTheirDirection) {
  Node a('a', rt, clock);
  a.dev.add_peer(peer_of('z'));
  write_bytes(a.dev.dir.path() / "f", pattern(4096));
  auto tid = run(a.te->add_file(peer_of('z'), a.dev.dir.path() / "f"));
  ASSERT_TRUE(tid);

  // The outgoing id named as incoming touches nothing.
  auto wrong = run(a.te->cancel(eng::Direction::Incoming, peer_of('z'), *tid));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "transfer not found");
  ASSERT_TRUE(run(a.te->pause(eng::Direction::Outgoing, peer_of('z'), *tid)));
  auto again = run(a.te->resume(eng::Direction::Outgoing, peer_of('z'), *tid));
  EXPECT_TRUE(again) << again.error().message();
  ASSERT_TRUE(run(a.te->cancel(eng::Direction::Outgoing, peer_of('y'), *tid)));
  EXPECT_EQ(out_state(a, *tid), model::OutState::Cancelled);
  auto twice = run(a.te->cancel(eng::Direction::Outgoing, peer_of('z'), *tid));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "operation not allowed in state already finished");

  // Not a regular file: refused at once.
  auto dir = run(a.te->add_file(peer_of('z'), a.dev.dir.path()));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "source file is unusable: not a readable regular file");
  auto stranger = run(a.te->add_file(peer_of('q'), a.dev.dir.path() / "f"));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().kind(), tr::TransferError::Kind::PeerNotTrusted);
}

TEST_F(EngineTest, AThrowingReceiverStepPoisonsOnlyItsSide) {
  Node a('a', rt, clock);
  a.dev.add_peer(peer_of('z'));
  auto thrown = run(a.te->with_receiver_for_testing([](tr::receiver::Receiver&) { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "I/O error: blocking task failed");

  auto later = run(a.te->incoming(peer_of('z'), tid_of(1)));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "I/O error: transfer mutex poisoned");
  auto rules = run(a.te->set_receiver_rules({a.dev.incoming(), 1}));
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(), "I/O error: transfer mutex poisoned");

  write_bytes(a.dev.dir.path() / "f", pattern(100));
  auto sent = run(a.te->add_file(peer_of('z'), a.dev.dir.path() / "f"));
  EXPECT_TRUE(sent);
  EXPECT_TRUE(run(a.te->outgoing(*sent)));
}

TEST_F(EngineTest, InboundFramesThatAskNothingTouchNoHub) {
  Node a('a', rt, clock);
  const auto peer = peer_of('z');
  auto inbound = [&](msg::Message m, std::uint32_t stream, std::uint8_t flag,
                     weftline_protocol::stream::Received note = weftline_protocol::stream::Received::Deliver) {
    run(a.te->on_hub_event(hub::event::Inbound{peer, std::move(m), stream, flag, kSession, note}));
  };
  const auto stale = weftline_protocol::stream::Received::Stale;
  inbound(msg::KeepAlive{1}, 0, 0);
  inbound(msg::ErrorReport{5, false, std::nullopt}, 0, 0);
  inbound(msg::TransferReport{tid_of(3), msg::TransferReport::Detail{2, 9}}, 0, 0);
  inbound(msg::TransferData{0, {1, 2, 3}}, 5, 0, stale);
  inbound(msg::TransferCancel{tid_of(3), 205, std::nullopt}, 5, 0, stale);
  inbound(msg::TransferDone{tid_of(3)}, 5, 1, stale);  // unknown: the sender absorbs it
  // A status query for an id neither side knows: code 0 and no offset. It is the first command.
  inbound(msg::TransferReport{tid_of(3), std::nullopt}, 0, 0);
  ASSERT_TRUE(a.hub.wait_for(1));
  EXPECT_EQ(a.hub.lines().front(), "send 38 code=0 offset=none");
}

// Chunks handed over together are taken as one by one: each in its place on its own stream, a
// late one dropped, and one that is refused ends only its own stream while the rest go on.
TEST_F(EngineTest, ChunksHandedOverTogetherAreTakenOneByOne) {
  using weftline_protocol::stream::Received;
  Node a('a', rt, clock);
  const auto z = peer_of('z');
  a.dev.add_peer(z, "auto");
  run(a.te->on_hub_event(up(z)));
  constexpr std::uint64_t kChunk = 65536;
  const auto good = pattern(3 * kChunk + 5, 1);
  const auto bad = pattern(2 * kChunk, 2);
  const TransferIdBytes g = tid_of(1);
  const TransferIdBytes k = tid_of(2);
  run(a.te->on_hub_event(hub::event::Inbound{z, offer_for(g, good, "good.bin"), 2, 0, kSession, Received::Opened}));
  run(a.te->on_hub_event(hub::event::Inbound{z, offer_for(k, bad, "bad.bin"), 4, 0, kSession, Received::Opened}));
  const auto chunk = [&](std::uint32_t stream, const std::vector<std::uint8_t>& of, std::uint64_t at,
                         Received note = Received::Deliver) {
    const auto end = std::min<std::uint64_t>(at + kChunk, of.size());
    std::vector<std::uint8_t> bytes(of.begin() + static_cast<std::ptrdiff_t>(at),
                                    of.begin() + static_cast<std::ptrdiff_t>(end));
    return hub::event::Inbound{z, msg::TransferData{at, std::move(bytes)}, stream, 0, kSession, note};
  };
  std::vector<hub::event::Inbound> batch;
  batch.push_back(chunk(2, good, 0));
  batch.push_back(chunk(4, bad, 0));
  batch.push_back(chunk(2, good, kChunk));
  batch.push_back(chunk(4, bad, kChunk));
  batch.back().message = msg::TransferData{3 * kChunk, pattern(kChunk, 3)};  // beyond the file's end
  batch.push_back(chunk(2, bad, kChunk, Received::Stale));                  // another stream's late bytes
  batch.back().message = msg::TransferData{2 * kChunk, pattern(kChunk, 4)};
  batch.push_back(chunk(2, good, 2 * kChunk));
  batch.push_back(chunk(4, bad, kChunk));  // its stream has ended
  batch.push_back(chunk(2, good, 3 * kChunk));
  run(a.te->on_chunks(std::move(batch)));
  const auto sent = [&](const std::string& line) {
    return eventually([&] {
      const auto lines = a.hub.lines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  };
  // The whole file acknowledged on g's stream, k's stream cancelled for its offset.
  ASSERT_TRUE(sent("stream 33 offset=" + std::to_string(good.size()) + " flag=0")) << testing::PrintToString(a.hub.lines());
  ASSERT_TRUE(sent("stream 37 code=202 flag=1")) << testing::PrintToString(a.hub.lines());
  const auto lines = a.hub.lines();
  const auto streams = a.hub.streams();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "stream 37 code=202 flag=1") {
      EXPECT_EQ(streams[i], 4U);
    }
  }
  run(a.te->on_hub_event(hub::event::Inbound{z, msg::TransferDone{g}, 2, 0, kSession, Received::Deliver}));
  ASSERT_TRUE(eventually([&] { return in_state(a, z, g) == model::InState::Completed; }));
  EXPECT_EQ(read_bytes(a.dev.incoming() / "good.bin"), good);
  EXPECT_EQ(in_state(a, z, k), model::InState::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(a.dev.incoming() / "bad.bin"));
}

// Another peer's frames, of every kind, on any stream, with any note, naming the ids of a
// transfer in each direction with peer z: z's rows stay as they were, nothing goes to z, a
// status query learns nothing, and a climbing file name stays in the incoming folder.
TEST_F(EngineTest, CraftedFramesOfAnotherPeerTouchAndRevealNothing) {
  using weftline_protocol::stream::Received;
  Node a('a', rt, clock);
  const auto z = peer_of('z');
  const auto x = peer_of('x');
  constexpr std::uint64_t kOther = 8;
  a.dev.add_peer(z);
  a.dev.add_peer(x);
  // z's offer stays offered with no stream bound (the hub answers its open with 15).
  a.hub.open_error = hub::kTransferAlreadyOpen;
  run(a.te->on_hub_event(up(z)));
  run(a.te->on_hub_event(up(x, kOther)));
  write_bytes(a.dev.dir.path() / "f", pattern(200'000));
  auto out = run(a.te->add_file(z, a.dev.dir.path() / "f"));
  ASSERT_TRUE(out);
  ASSERT_TRUE(eventually([&] { return out_state(a, *out) == model::OutState::Offered; }));
  // z's incoming transfer, receiving on z's stream 2.
  const TransferIdBytes in = tid_of(9);
  msg::TransferOpen offer;
  offer.transfer_id = in;
  offer.file_name = "in.bin";
  offer.size = 1 << 20;
  offer.chunk_size = 65536;
  run(a.te->on_hub_event(hub::event::Inbound{z, msg::Message(offer), 2, 0, kSession, Received::Opened}));
  run(a.te->on_hub_event(hub::event::Inbound{z, msg::TransferData{0, pattern(65536)}, 2, 0, kSession,
                                             Received::Deliver}));
  ASSERT_TRUE(eventually([&] { return in_state(a, z, in) == model::InState::Receiving; }));
  ASSERT_TRUE(a.hub.wait_for(2));
  const auto before = a.hub.lines().size();
  const auto out_row = *run(a.te->outgoing(*out));
  const auto in_row = *run(a.te->incoming(z, in));

  const auto climbing = [](std::uint8_t id, std::string name) {
    msg::TransferOpen o;
    o.transfer_id = tid_of(id);
    o.file_name = std::move(name);
    o.size = 3;
    o.chunk_size = 65536;
    return msg::Message(std::move(o));
  };
  msg::TransferOpen reuse = offer;
  reuse.file_name = "x.bin";
  struct Crafted {
    const char* what;
    msg::Message m;
    std::uint32_t stream;
    std::uint8_t flag;
  };
  std::vector<Crafted> table;
  const auto add = [&](const char* what, msg::Message m, std::uint32_t stream, std::uint8_t flag) {
    table.push_back(Crafted{what, std::move(m), stream, flag});
  };
  add("33 for z's offer", msg::TransferAnswer{*out, 0}, 3, 0);
  add("3 on that stream", msg::ErrorReport{5, false, std::nullopt}, 3, 0);
  add("3 on stream 0", msg::ErrorReport{5, false, std::nullopt}, 0, 0);
  add("32 climbing", climbing(30, "../../up.bin"), 7, 0);
  add("32 absolute", climbing(31, (a.dev.dir.path() / "abs.bin").string()), 9, 0);
  add("34 on z's stream number", msg::TransferData{65536, pattern(10)}, 2, 0);
  add("34 on the climbing stream", msg::TransferData{0, {1, 2, 3}}, 7, 0);
  add("36 end of stream for z's offer", msg::TransferDone{*out}, 3, 1);
  add("36 for z's incoming", msg::TransferDone{in}, 2, 0);
  add("37 on stream 0, outgoing", msg::TransferCancel{*out, 205, std::nullopt}, 0, 0);
  add("37 on stream 0, incoming", msg::TransferCancel{in, 205, std::nullopt}, 0, 0);
  add("37 on a stream", msg::TransferCancel{in, 300, std::nullopt}, 2, 0);
  add("38 query, outgoing", msg::TransferReport{*out, std::nullopt}, 0, 0);
  add("38 query, incoming", msg::TransferReport{in, std::nullopt}, 0, 0);
  add("38 answer", msg::TransferReport{*out, msg::TransferReport::Detail{5, 100}}, 0, 0);
  add("39 for z's offer", msg::TransferReady{*out}, 0, 0);
  add("40 outgoing on a stream", msg::TransferPause{*out}, 3, 0);
  add("40 incoming", msg::TransferPause{in}, 0, 0);
  add("unknown type", msg::KeepAlive{1}, 3, 0);

  for (const auto note : {Received::Deliver, Received::Opened, Received::Stale}) {
    for (const auto& c : table) {
      SCOPED_TRACE(c.what);
      run(a.te->on_hub_event(hub::event::Inbound{x, c.m.clone(), c.stream, c.flag, kOther, note}));
    }
  }
  // x may use z's incoming id for a transfer of its own.
  run(a.te->on_hub_event(hub::event::Inbound{x, msg::Message(reuse), 5, 0, kOther, Received::Opened}));
  // The work loop keeps order: once the answer to a last query is out, every answer is. Two
  // queries a round, none answered from a stale delivery.
  run(a.te->on_hub_event(hub::event::Inbound{x, msg::TransferReport{tid_of(200), std::nullopt}, 0, 0, kOther,
                                             Received::Deliver}));
  ASSERT_TRUE(eventually([&] {
    const auto l = a.hub.lines();
    return std::count(l.begin(), l.end(), "send 38 code=0 offset=none") == 5;
  })) << testing::PrintToString(a.hub.lines());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto lines = a.hub.lines();
  const auto targets = a.hub.targets();
  for (std::size_t i = before; i < lines.size(); ++i) {
    EXPECT_NE(targets[i], z) << lines[i];
    EXPECT_NE(targets[i], "session " + std::to_string(kSession)) << lines[i];
    if (lines[i].starts_with("send 38")) {
      EXPECT_EQ(lines[i], "send 38 code=0 offset=none");
    }
  }
  auto out_now = run(a.te->outgoing(*out));
  ASSERT_TRUE(out_now && *out_now);
  EXPECT_EQ((*out_now)->state, out_row->state);
  EXPECT_EQ((*out_now)->acked_offset, out_row->acked_offset);
  EXPECT_EQ((*out_now)->updated_at, out_row->updated_at);
  auto in_now = run(a.te->incoming(z, in));
  ASSERT_TRUE(in_now && *in_now);
  EXPECT_EQ((*in_now)->state, in_row->state);
  EXPECT_EQ((*in_now)->received_offset, in_row->received_offset);
  EXPECT_EQ((*in_now)->updated_at, in_row->updated_at);
  // x's own offers landed in the incoming folder or nowhere.
  EXPECT_FALSE(std::filesystem::exists(a.dev.dir.path().parent_path() / "up.bin"));
  EXPECT_FALSE(std::filesystem::exists(a.dev.dir.path() / "up.bin"));
  EXPECT_FALSE(std::filesystem::exists(a.dev.dir.path() / "abs.bin"));
  for (const auto& name : tree(a.dev.dir.path())) {
    EXPECT_TRUE(name.starts_with("incoming/") || name == "incoming/" || name == "f" || name.starts_with("state"))
        << name;
  }
}

// A flood of frames for unknown ids from a peer that is not trusted: one bounded answer per
// status query and per offer, none per cancel, and nothing left to carry out afterwards.
TEST_F(EngineTest, AFloodOfUnknownIdsGetsOneAnswerEach) {
  using weftline_protocol::stream::Received;
  Node a('a', rt, clock);
  const auto u = peer_of('u');
  constexpr int kEach = 300;
  for (int i = 0; i < kEach; ++i) {
    const auto tid = tid_of(static_cast<std::uint8_t>(i % 250));
    run(a.te->on_hub_event(hub::event::Inbound{u, msg::TransferReport{tid, std::nullopt}, 0, 0, kSession,
                                               Received::Deliver}));
    run(a.te->on_hub_event(
        hub::event::Inbound{u, msg::TransferCancel{tid, 205, std::nullopt}, 0, 0, kSession, Received::Deliver}));
    msg::TransferOpen o;
    o.transfer_id = tid;
    o.file_name = "f" + std::to_string(i);
    o.size = 1 << 30;
    o.chunk_size = 65536;
    run(a.te->on_hub_event(hub::event::Inbound{u, msg::Message(std::move(o)), static_cast<std::uint32_t>(2 * i + 1),
                                               0, kSession, Received::Opened}));
  }
  ASSERT_TRUE(a.hub.wait_for(2 * kEach));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto lines = a.hub.lines();
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(2 * kEach));
  const auto answers = std::count(lines.begin(), lines.end(), "send 38 code=0 offset=none");
  EXPECT_EQ(answers, kEach);
  const auto cancels =
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("stream 37"); });
  EXPECT_EQ(cancels, kEach);
  EXPECT_EQ(a.dev.count("SELECT count(*) FROM incoming_transfers"), 0);
  EXPECT_TRUE(tree(a.dev.incoming()).empty());
}

TEST_F(EngineTest, AnOpenRefusedWith15LeavesTheOfferOthersRequeueIt) {
  const std::vector<std::pair<std::uint8_t, model::OutState>> cases = {
      {hub::kTransferAlreadyOpen, model::OutState::Offered},
      {hub::kNoStreamLeft, model::OutState::Queued},
      {hub::kHubGone, model::OutState::Queued},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    Node a('a', rt, clock);
    a.dev.add_peer(peer_of('z'));
    a.hub.open_error = code;
    run(a.te->on_hub_event(up(peer_of('z'))));
    write_bytes(a.dev.dir.path() / "f", pattern(100));
    auto tid = run(a.te->add_file(peer_of('z'), a.dev.dir.path() / "f"));
    ASSERT_TRUE(tid);
    ASSERT_TRUE(a.hub.wait_for(1));
    EXPECT_EQ(a.hub.lines().front(), "open");
    EXPECT_TRUE(eventually([&] { return out_state(a, *tid) == expected; }));
  }
}

TEST_F(EngineTest, ResyncRepeatsOffersAndCancelsAndLeavesTheBusyAlone) {
  Node a('a', rt, clock);
  const auto z = peer_of('z');
  a.dev.add_peer(z);
  write_bytes(a.dev.dir.path() / "one", pattern(1000, 1));
  write_bytes(a.dev.dir.path() / "two", pattern(1000, 2));
  auto one = run(a.te->add_file(z, a.dev.dir.path() / "one"));
  auto two = run(a.te->add_file(z, a.dev.dir.path() / "two"));
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(eventually([&] { return out_state(a, *one) == model::OutState::Queued; }));
  ASSERT_TRUE(run(a.te->cancel(eng::Direction::Outgoing, z, *two)));
  // As after a restart: the offer that was out is paused and waits for the peer.
  a.dev.sql("UPDATE outgoing_transfers SET state = 'paused' WHERE state = 'queued'");

  auto busy = run(a.te->resync(z, {*one}));
  EXPECT_TRUE(busy.offers.empty());
  ASSERT_EQ(busy.cancels.size(), 1U);
  EXPECT_EQ(busy.cancels[0].transfer_id, *two);
  EXPECT_EQ(busy.cancels[0].reason, 205U);

  auto plan = run(a.te->resync(z, {}));
  ASSERT_EQ(plan.offers.size(), 1U);
  EXPECT_EQ(plan.offers[0].transfer_id, *one);
  EXPECT_EQ(out_state(a, *one), model::OutState::Offered);
  EXPECT_TRUE(plan.ids.empty());
}

// A restarted sender read the clock last at its start, if ever: the offers that the first
// resync after hours repeats still wait their full 30 s for an answer, counted from the time the
// hub gives, or from the engine's clock when resync is asked directly.
TEST_F(EngineTest, AnOfferRepeatedAfterARestartWaitsItsFull30Seconds) {
  for (const bool through_hub : {true, false}) {
    SCOPED_TRACE(through_hub ? "through the hub's seam" : "asked directly");
    Node a('a', rt, clock);
    const auto z = peer_of('z');
    auto tid = queued(a, z, 1000);
    ASSERT_TRUE(tid);
    a.dev.sql("UPDATE outgoing_transfers SET state = 'offered'");
    a.restart();
    ASSERT_TRUE(run(a.te->recover()));
    ASSERT_EQ(out_state(a, *tid), model::OutState::Paused);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::hours(3));  // the peer comes back hours later

    if (through_hub) {
      auto source = a.te->resync_source().lock();
      ASSERT_TRUE(source);
      auto plan = run(source->resync_plan(z, {}, hub::Now{.wall_ms = 1, .mono = clock->now()}));
      ASSERT_TRUE(plan);
      ASSERT_EQ(plan->offers.size(), 1U);
      run(source->submit_pending());
      (void)run(source->ready_for_resync(z));
    } else {
      ASSERT_EQ(run(a.te->resync(z, {})).offers.size(), 1U);
    }
    ASSERT_EQ(out_state(a, *tid), model::OutState::Offered);
    // The resync stirred the tick; until it sleeps its 250 ms again the sleeper seen may still
    // be the rest, so time moves on in ticks.
    for (int i = 0; i < 29 * 4; ++i) {
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      clock->advance(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(out_state(a, *tid), model::OutState::Offered);
    for (int i = 0; i < 3 * 4 && out_state(a, *tid) == model::OutState::Offered; ++i) {
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      clock->advance(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(eventually([&] { return out_state(a, *tid) != model::OutState::Offered; }));
  }
}

TEST_F(EngineTest, RecoveryHashesWhatWasHashingAtTheStop) {
  Node a('a', rt, clock);
  const auto z = peer_of('z');
  auto tid = queued(a, z, 5000);
  ASSERT_TRUE(tid);
  // As if the engine stopped while hashing: the row is back in hashing with no job running.
  a.dev.sql("UPDATE outgoing_transfers SET state = 'hashing'");
  ASSERT_EQ(out_state(a, *tid), model::OutState::Hashing);
  auto recovered = run(a.te->recover());
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_TRUE(eventually([&] { return out_state(a, *tid) == model::OutState::Queued; }));
}

// Recovery stops at its first error: what an earlier step queued stays queued and is carried
// out, and neither retention pass runs until a recovery gets through.
TEST_F(EngineTest, RecoveryStopsAtItsFirstErrorKeepingWhatAnEarlierStepQueued) {
  Node a('a', rt, clock);
  const auto z = peer_of('z');
  auto out = queued(a, z, 1000);
  ASSERT_TRUE(out);
  // An offer that was out at the stop, whose pause the database refuses.
  a.dev.sql("UPDATE outgoing_transfers SET state = 'offered'");
  a.dev.sql("CREATE TRIGGER refuse BEFORE UPDATE ON outgoing_transfers BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // A transfer cancelled during its verification, which the receiver's recovery ends and
  // reports; an offer long past its life, which the receiver's retention would cancel.
  incoming_row(a, z, 1, "verifying", "", a.dev.clock->ms.load(), "205");
  incoming_row(a, z, 2, "pending_accept", "", 0);
  const auto pending = [&] {
    return a.dev.count("SELECT count(*) FROM incoming_transfers WHERE state = 'pending_accept'");
  };

  auto failed = run(a.te->recover());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("refused"), std::string::npos) << failed.error().message();
  std::optional<model::TransferEvent> event;
  ASSERT_TRUE(eventually([&] {
    if (auto e = a.events->try_recv()) event = std::move(*e);
    return event.has_value();
  }));
  EXPECT_EQ(*event, model::TransferEvent(model::event::Cancelled{z, tid_of(1), 205}));
  EXPECT_EQ(out_state(a, *out), model::OutState::Offered);
  EXPECT_EQ(pending(), 1);

  a.dev.sql("DROP TRIGGER refuse");
  ASSERT_TRUE(run(a.te->recover()));
  EXPECT_EQ(out_state(a, *out), model::OutState::Paused);
  EXPECT_EQ(pending(), 0);
}

// The ready list of a resync names the peer's transfers paused by neither the local user nor a
// lack of space, and leaves out those the hub reported open on another session with the peer.
TEST_F(EngineTest, TheReadyListLeavesOutTransfersOpenElsewhereOrPausedHere) {
  Node a('a', rt, clock);
  const auto z = peer_of('z');
  a.dev.add_peer(z);
  a.dev.add_peer(peer_of('y'));
  const auto now = a.dev.clock->ms.load();
  incoming_row(a, z, 1, "paused", "", now);
  incoming_row(a, z, 2, "paused", "", now);  // open on another session
  incoming_row(a, z, 3, "paused", "user", now);
  incoming_row(a, z, 4, "paused", "space", now);
  incoming_row(a, z, 5, "receiving", "", now);
  incoming_row(a, peer_of('y'), 6, "paused", "", now);

  auto source = a.te->resync_source().lock();
  ASSERT_TRUE(source);
  ASSERT_TRUE(run(source->resync_plan(z, {tid_of(2)}, hub::Now{.wall_ms = 1, .mono = clock->now()})));
  run(source->submit_pending());
  auto ready = run(source->ready_for_resync(z));
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, std::vector<hub::TransferId>{tid_of(1)});
  EXPECT_EQ(run(a.te->resync(z, {})).ids, (std::vector<hub::TransferId>{tid_of(1), tid_of(2)}));
}

TEST_F(EngineTest, TheTickRechecksSpaceEachMinuteAndRunsRetentionEachHourAFailedOneToo) {
  Node b('b', rt, clock);
  b.dev.add_peer(peer_of('a'));
  b.dev.space->bytes = 0;
  // Paused for space: the minute's re-check measures its folder. An offer long past its life:
  // the hour's retention cancels it.
  incoming_row(b, peer_of('a'), 1, "paused", "space", b.dev.clock->ms.load());
  incoming_row(b, peer_of('a'), 2, "pending_accept", "", 0);
  const auto pending = [&] { return b.dev.count("SELECT count(*) FROM incoming_transfers WHERE state = 'pending_accept'"); };
  // Each step lets the tick loop sleep, moves the clock, and waits until it sleeps again.
  const auto step = [&](std::chrono::milliseconds d) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(d);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  };
  step(std::chrono::milliseconds(59'750));
  EXPECT_EQ(b.dev.space->calls.load(), 0);
  step(std::chrono::milliseconds(250));
  EXPECT_EQ(b.dev.space->calls.load(), 1);
  step(std::chrono::milliseconds(250));
  EXPECT_EQ(b.dev.space->calls.load(), 1);

  b.dev.sql("CREATE TRIGGER refuse BEFORE UPDATE ON incoming_transfers BEGIN SELECT RAISE(ABORT, 'refused'); END");
  step(std::chrono::milliseconds(3'600'000 - 60'250 - 250));
  EXPECT_EQ(pending(), 1);
  step(std::chrono::milliseconds(250));  // the hour: retention runs and fails
  EXPECT_EQ(pending(), 1);
  b.dev.sql("DROP TRIGGER refuse");
  step(std::chrono::milliseconds(250));
  EXPECT_EQ(pending(), 1);  // a failed retention waits another hour
  step(std::chrono::milliseconds(3'600'000 - 250));
  EXPECT_EQ(pending(), 0);
}

TEST_F(EngineTest, HashingHoldsOnlyItsShareOfTheFilePool) {
  // Two file threads, one of them for hashing.
  auto gate = std::make_shared<GateFs>();
  Node a('a', rt, clock, eng::Limits{.file_threads = 2, .hashing_share = 1}, gate);
  Node b('b', rt, clock);
  a.dev.add_peer(b.dev.self_id);
  b.dev.add_peer(a.dev.self_id);
  write_bytes(a.dev.dir.path() / "early", pattern(3 * 1024 * 1024, 1));
  auto early = run(a.te->add_file(b.dev.self_id, a.dev.dir.path() / "early"));
  ASSERT_TRUE(early);
  ASSERT_TRUE(eventually([&] { return out_state(a, *early) == model::OutState::Queued; }));

  // Three files to hash that cannot finish: one holds the hashing place, two wait for it.
  std::vector<TransferIdBytes> held;
  for (const char* name : {"held1", "held2", "held3"}) {
    write_bytes(a.dev.dir.path() / name, pattern(100'000, 2));
    auto tid = run(a.te->add_file(b.dev.self_id, a.dev.dir.path() / name));
    ASSERT_TRUE(tid);
    held.push_back(*tid);
  }
  const auto reading = [&] {
    std::vector<std::string> names;
    for (const auto& [name, n] : gate->reads()) {
      if (name.starts_with("held")) names.push_back(name);
    }
    return names;
  };
  ASSERT_TRUE(eventually([&] { return !reading().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(reading().size(), 1U);
  // A waiting job whose transfer is cancelled reads nothing once it gets the place.
  const std::size_t waiting = reading().front() == "held1" ? 1 : 0;
  ASSERT_TRUE(run(a.te->cancel(eng::Direction::Outgoing, b.dev.self_id, held[waiting])));

  // Reads, checkpoints and promotions of running transfers still find a thread.
  link(a, b);
  const auto back_bytes = pattern(2 * 1024 * 1024 + 17, 3);
  write_bytes(b.dev.dir.path() / "back", back_bytes);
  auto back = run(b.te->add_file(a.dev.self_id, b.dev.dir.path() / "back"));
  ASSERT_TRUE(back);
  ASSERT_TRUE(eventually([&] {
    return in_state(b, a.dev.self_id, *early) == model::InState::Completed &&
           in_state(a, b.dev.self_id, *back) == model::InState::Completed;
  })) << testing::PrintToString(a.hub.lines());
  EXPECT_EQ(b3(read_bytes(a.dev.incoming() / "back")), b3(back_bytes));
  EXPECT_EQ(gate->reads().count("held" + std::to_string(waiting + 1)), 0U);

  gate->release();
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i == waiting) continue;
    EXPECT_TRUE(eventually([&] { return out_state(a, held[i]) == model::OutState::Completed; })) << i;
  }
  EXPECT_EQ(gate->reads().count("held" + std::to_string(waiting + 1)), 0U);
  EXPECT_EQ(out_state(a, held[waiting]), model::OutState::Cancelled);
}

TEST(EngineHashThreads, TheCoresAreSharedAmongTheJobsHashingNow) {
  struct Case {
    std::size_t cores;
    std::size_t hashing_now;
    std::size_t fixed;
    std::size_t threads;
  };
  // A file hashed alone on two cores has both; two at once share them; never more than four,
  // never none; a fixed count wins.
  const std::vector<Case> cases{{2, 1, 0, 2}, {2, 2, 0, 1}, {8, 1, 0, 4}, {8, 2, 0, 4},
                                {6, 2, 0, 3}, {1, 1, 0, 1}, {1, 0, 0, 1}, {2, 1, 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores, " + std::to_string(c.hashing_now) + " hashing");
    EXPECT_EQ(eng::hash_threads(eng::Limits{.hash_threads = c.fixed}, c.cores, c.hashing_now), c.threads);
  }
}

TEST_F(EngineTest, AChunkWaitingForTheDiskHoldsUpNoOtherReceiverStep) {
  auto gate = std::make_shared<GateFs>();
  Node a('a', rt, clock), b('b', rt, clock, {}, gate);
  a.dev.add_peer(b.dev.self_id);
  b.dev.add_peer(a.dev.self_id, "auto");
  gate->hold_writes(true);
  link(a, b);
  const auto bytes = pattern(3 * 1024 * 1024 + 9, 5);
  write_bytes(a.dev.dir.path() / "slow.bin", bytes);
  auto tid = run(a.te->add_file(b.dev.self_id, a.dev.dir.path() / "slow.bin"));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(eventually([&] { return gate->writes_waiting() == 1; }));

  // While the first chunk's write waits, the receiver's other steps answer.
  auto answered = std::async(std::launch::async, [&] {
    auto row = run(b.te->incoming(a.dev.self_id, *tid));
    auto rules = run(b.te->set_receiver_rules({b.dev.incoming(), b.dev.margin}));
    return row && *row && (*row)->state == model::InState::Receiving && rules;
  });
  const bool in_time = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  gate->hold_writes(false);
  ASSERT_TRUE(in_time);
  EXPECT_TRUE(answered.get());
  ASSERT_TRUE(eventually([&] {
    return out_state(a, *tid) == model::OutState::Completed &&
           in_state(b, a.dev.self_id, *tid) == model::InState::Completed;
  })) << testing::PrintToString(b.hub.lines());
  EXPECT_EQ(b3(read_bytes(b.dev.incoming() / "slow.bin")), b3(bytes));
  EXPECT_TRUE(no_staging(b.dev.incoming()));
}

TEST_F(EngineTest, AStepsCommitReachesTheDiskAfterItsLockIsFreedAndBeforeItsMessagesLeave) {
  Node a('a', rt, clock);
  const auto z = peer_of('z');
  auto tid = queued(a, z, 4096);
  ASSERT_TRUE(tid);

  // Syncs of the state.db log wait at a gate.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    int synced = 0;
  };
  auto gate = std::make_shared<Gate>();
  a.dev.shared.durability->sync_with([gate](const std::string& log) {
    std::unique_lock lock(gate->m);
    ++gate->waiting;
    gate->cv.wait(lock, [&] { return gate->open; });
    --gate->waiting;
    ++gate->synced;
    return tr::Durability::sync_file(log);
  });
  const auto open_gate = [gate] {
    std::lock_guard lock(gate->m);
    gate->open = true;
    gate->cv.notify_all();
  };
  const auto waiting = [gate] {
    std::lock_guard lock(gate->m);
    return gate->waiting;
  };
  const auto sent_before = a.hub.lines().size();
  auto cancelled = std::async(std::launch::async,
                              [&] { return run(a.te->cancel(eng::Direction::Outgoing, z, *tid)).has_value(); });
  if (!eventually([&] { return waiting() == 1; })) {
    open_gate();
    FAIL() << "the cancel's commit was never synced";
  }
  // The commit is made and the sender's lock is free: its other steps answer. The cancel is
  // neither answered nor sent to the peer while its commit may still be lost.
  auto read = std::async(std::launch::async, [&] { return out_state(a, *tid); });
  const bool in_time = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const bool answered_early = cancelled.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  const auto sent_early = a.hub.lines().size();
  open_gate();
  ASSERT_TRUE(in_time);
  EXPECT_EQ(read.get(), model::OutState::Cancelled);
  EXPECT_FALSE(answered_early);
  EXPECT_EQ(sent_early, sent_before);
  EXPECT_TRUE(cancelled.get());
  EXPECT_TRUE(eventually([&] { return a.hub.lines().size() > sent_before; }));
  std::lock_guard lock(gate->m);
  EXPECT_GE(gate->synced, 1);
}

TEST_F(EngineTest, NoMoreThanTheWindowIsInFlight) {
  using weftline_protocol::stream::Received;
  Node a('a', rt, clock);
  const auto z = peer_of('z');
  a.dev.add_peer(z);
  constexpr std::uint64_t kWindow = 1 << 20;
  hub::event::SessionUp session;
  session.info.limits = agreed();
  session.info.limits.transfer_window = kWindow;
  session.peer = z;
  session.session = kSession;
  run(a.te->on_hub_event(session));
  write_bytes(a.dev.dir.path() / "big", pattern(6 * kWindow));
  auto tid = run(a.te->add_file(z, a.dev.dir.path() / "big"));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(a.hub.wait_for(1));  // the offer, on stream 1
  const auto ack = [&](std::uint64_t offset) {
    run(a.te->on_hub_event(
        hub::event::Inbound{z, msg::TransferAnswer{*tid, offset}, 1, 0, kSession, Received::Deliver}));
  };
  // The peer acknowledges nothing past what it has: the sender stops at one window ahead.
  ack(0);
  ASSERT_TRUE(eventually([&] { return a.hub.data_bytes.load() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(a.hub.data_bytes.load(), kWindow);
  ack(kWindow / 2);
  ASSERT_TRUE(eventually([&] { return a.hub.data_bytes.load() > kWindow; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(a.hub.data_bytes.load(), kWindow + kWindow / 2);
}

TEST_F(EngineTest, TheTickStillNoticesAnUnansweredOfferAfterIdleTicks) {
  Node a('a', rt, clock);
  const auto z = peer_of('z');
  a.dev.add_peer(z);
  // Ticks of an idle engine find nothing and touch no hub.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::seconds(31));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE(a.hub.lines().empty());
  // An offer whose open the hub left at "already open": after 30 s the tick gives it up and
  // offers it again.
  a.hub.open_error = hub::kTransferAlreadyOpen;
  run(a.te->on_hub_event(up(z)));
  write_bytes(a.dev.dir.path() / "f", pattern(1000));
  auto tid = run(a.te->add_file(z, a.dev.dir.path() / "f"));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(a.hub.wait_for(1));
  // The operations woke the resting tick; until it sleeps its 250 ms again, the sleeper seen
  // may still be the rest, so time moves on in ticks.
  for (int i = 0; i < 31 * 4 + 8 && a.hub.lines().size() < 2; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(a.hub.wait_for(2));
  EXPECT_EQ(a.hub.lines(), (std::vector<std::string>{"open", "open"}));
}

TEST_F(EngineTest, AnIdleEngineRestsItsTickUntilAnOperationStirsIt) {
  auto counting = std::make_shared<CountingClock>(clock);
  Node a('a', rt, clock, {}, nullptr, counting);
  const auto z = peer_of('z');
  a.dev.add_peer(z);
  // The first tick finds both sides idle; from then on the tick sleeps until the minute's
  // space pass, not every 250 ms.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(eventually([&] { return counting->waits.load() == 2; }));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(counting->waits.load(), 2);
  // An operation stirs it back to the 250-ms cadence.
  run(a.te->on_hub_event(up(z)));
  EXPECT_TRUE(eventually([&] { return counting->waits.load() == 3; }));
}

// Whatever changes a transfer's row announces it (the reconcile rests on that while transfers
// wait for an absent peer): the end of hashing, which no event reports, and a session that
// comes and offers the queued file; a listing changes nothing and announces nothing.
TEST_F(EngineTest, StepsThatChangeRowsAnnounceItAndListingsDoNot) {
  Node a('a', rt, clock);
  const auto z = peer_of('z');
  a.dev.add_peer(z);
  auto changes = a.te->row_changes();
  ASSERT_TRUE(changes);
  write_bytes(a.dev.dir.path() / "f", pattern(1000));
  auto tid = run(a.te->add_file(z, a.dev.dir.path() / "f"));
  ASSERT_TRUE(tid);
  auto state = [&] {
    auto row = run(a.te->outgoing(*tid));
    return row && *row ? (*row)->state : weftline_core::transfer::model::OutState::Cancelled;
  };
  ASSERT_TRUE(eventually([&] { return state() == weftline_core::transfer::model::OutState::Queued; }));
  (void)changes->try_notified();
  EXPECT_TRUE(run(a.te->active_outgoing()));
  EXPECT_TRUE(run(a.te->all_incoming()));
  EXPECT_FALSE(changes->try_notified());

  run(a.te->on_hub_event(up(z)));
  ASSERT_TRUE(eventually([&] { return state() == weftline_core::transfer::model::OutState::Offered; }));
  EXPECT_TRUE(eventually([&] { return changes->try_notified(); }));
}

TEST_F(EngineTest, DroppingTheLastHandleEndsTheEngine) {
  auto node = std::make_unique<Node>('a', rt, clock);
  auto events = std::move(*node->events);
  node->te.reset();
  // The event channel closes with the engine's state: nothing else kept it alive.
  auto next = block_on(rt.executor(), events.recv());
  EXPECT_FALSE(next);
}

// The fixture's own hub: an engine's task can still hold a copy of its handle when a test's
// node goes, and what it sends then must find the hub's task ended, not the freed hub.
TEST_F(EngineTest, ACommandSentAfterTheTestHubIsGoneFindsItGone) {
  std::optional<hub::HubHandle> kept;
  {
    LoopHub h(rt, clock);
    kept = h.handle;
  }
  EXPECT_EQ(run(kept->send(peer_of('z'), msg::Message(msg::TransferPause{}))), hub::kHubGone);
}

}  // namespace
}  // namespace weftline_core::test::transfer
