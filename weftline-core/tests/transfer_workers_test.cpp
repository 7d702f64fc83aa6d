// The transfer engine's workers where file work fails or dies: checkpoints that cannot reach the
// disk, a promotion whose transfer was cancelled meanwhile, data runs whose reads fail, and a
// second data worker for a run already in flight. One engine at a time; its peer is played by
// the test through hub events, over real state.db files and folders.
#include <gtest/gtest.h>

#include "transfer_engine_support.hpp"

namespace weftline_core::test::transfer {
namespace {

using Fault = GateFs::Fault;
using Op = GateFs::Op;
using weftline_protocol::stream::Received;

class TransferWorkers : public EngineTest {
 protected:
  // A node whose peer z is trusted, accepts automatically and has a session up.
  std::unique_ptr<Node> node_with_z(char self, std::shared_ptr<GateFs> fs, hub::AgreedLimits limits = agreed()) {
    auto n = std::make_unique<Node>(self, rt, clock, eng::Limits{}, std::move(fs));
    n->dev.add_peer(z);
    run(n->te->on_hub_event(up(z, kSession, limits)));
    return n;
  }

  std::uint32_t in_reason(Node& n, TransferIdBytes tid) {
    auto r = run(n.te->incoming(z, tid));
    return r && *r ? (*r)->reason_code.value_or(0) : 0;
  }
  std::uint32_t out_reason(Node& n, TransferIdBytes tid) {
    auto r = run(n.te->outgoing(tid));
    return r && *r ? (*r)->reason_code.value_or(0) : 0;
  }

  // A session whose frames hold chunks of 64 KiB at most.
  static hub::AgreedLimits small_frames() {
    hub::AgreedLimits l = agreed();
    l.max_frame_payload = 65536 + 32;
    return l;
  }

  const std::string z = peer_of('z');
};

// Received data that cannot be written or made durable fails its transfer with 302, and the
// sender hears so on the transfer's stream, whether the write or a checkpoint's sync fails, the
// sync's task dies, or the step after the sync fails. Without the worker's abort the transfer
// would wait for an acknowledgement that never comes.
TEST_F(TransferWorkers, DataThatCannotReachTheDiskFailsTheTransferWith302) {
  struct Case {
    const char* what;
    Op op;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"the chunk's write fails", Op::Write, Fault::Error},
      {"the file's sync fails", Op::Sync, Fault::Error},
      {"the folder's sync fails", Op::SyncDir, Fault::Error},
      {"the sync's task dies", Op::Sync, Fault::Throw},
      {"the checkpoint stops at its crash point", Op::Sync, Fault::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto gate = std::make_shared<GateFs>();
    auto b = node_with_z('b', gate);
    gate->fail(c.op, c.fault);
    if (c.fault == Fault::None) b->dev.crash->arm(model::CrashPoint::BeforeAckPersistence);
    const TransferIdBytes tid = tid_of(4);
    const auto bytes = pattern(100'000);  // two chunks, the second completes the file
    inbound(*b, z, offer_for(tid, bytes), 2, 0, Received::Opened);
    inbound(*b, z, msg::TransferData{0, {bytes.begin(), bytes.begin() + 65536}}, 2);
    inbound(*b, z, msg::TransferData{65536, {bytes.begin() + 65536, bytes.end()}}, 2);

    ASSERT_TRUE(eventually([&] { return in_state(*b, z, tid) == model::InState::Failed; }))
        << testing::PrintToString(b->hub.lines());
    EXPECT_EQ(in_reason(*b, tid), 302U);
    EXPECT_TRUE(publishes(*b, model::event::Failed{z, tid, 302}));
    ASSERT_TRUE(b->hub.wait_for(2));
    EXPECT_EQ(b->hub.lines(), (std::vector<std::string>{"stream 33 offset=0 flag=0", "stream 37 code=302 flag=1"}));
    EXPECT_EQ(b->hub.streams(), (std::vector<std::uint32_t>{2, 2}));
    EXPECT_TRUE(tree(b->dev.incoming()).empty()) << testing::PrintToString(tree(b->dev.incoming()));
    if (c.fault == Fault::None) {
      EXPECT_FALSE(b->dev.crash->armed.load());
    } else {
      EXPECT_GE(gate->failed(), 1);
    }
  }
}

// A cancel that arrives while the received file waits for verification leaves the promotion
// to end it: the worker finds the transfer no longer awaited, promotes nothing and ends it as
// cancelled with the cancel's code. The work loop is held at the hub while the cancel arrives,
// so the promotion job starts only after it.
TEST_F(TransferWorkers, ACancelDuringVerificationEndsThroughTheSkippedPromotion) {
  for (const bool by_user : {false, true}) {
    SCOPED_TRACE(by_user ? "the user cancels" : "the sender cancels");
    auto b = node_with_z('b', nullptr);
    const TransferIdBytes tid = tid_of(5);
    const auto bytes = pattern(10'000);
    inbound(*b, z, offer_for(tid, bytes), 2, 0, Received::Opened);
    inbound(*b, z, msg::TransferData{0, bytes}, 2);
    ASSERT_TRUE(b->hub.wait_for(2));
    ASSERT_EQ(b->hub.lines().back(), "stream 33 offset=10000 flag=0");

    b->hub.park(LoopHub::Park::Sends);
    tr::Out held;
    held.control(z, msg::KeepAlive{1});
    b->te->submit(std::move(held));
    ASSERT_TRUE(eventually([&] { return b->hub.parked() == 1; }));
    inbound(*b, z, msg::TransferDone{tid}, 2);
    ASSERT_EQ(in_state(*b, z, tid), model::InState::Verifying);
    if (by_user) {
      ASSERT_TRUE(run(b->te->cancel(eng::Direction::Incoming, z, tid)));
    } else {
      inbound(*b, z, msg::TransferCancel{tid, 204, std::nullopt}, 2);
    }
    EXPECT_EQ(in_state(*b, z, tid), model::InState::Verifying);

    b->hub.release();
    const std::uint32_t code = by_user ? 205 : 204;
    ASSERT_TRUE(eventually([&] { return in_state(*b, z, tid) == model::InState::Cancelled; }));
    EXPECT_EQ(in_reason(*b, tid), code);
    EXPECT_TRUE(publishes(*b, model::event::Cancelled{z, tid, code}));
    EXPECT_TRUE(tree(b->dev.incoming()).empty()) << testing::PrintToString(tree(b->dev.incoming()));
    // No final answer: the file was never promoted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto lines = b->hub.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "stream 36 flag=1"), 0) << testing::PrintToString(lines);
    if (by_user) {
      EXPECT_EQ(lines.back(), "stream 37 code=205 flag=1");
    }
  }
}

// While a run's first message waits at the hub, kicks start more data workers for the same
// transfer; each stops at its first step, so nothing more is read or sent until the hub answers,
// and then the file goes out once, in order.
TEST_F(TransferWorkers, ARunInFlightKeepsAnotherDataWorkerToItsFirstStep) {
  auto gate = std::make_shared<GateFs>();
  auto a = node_with_z('a', gate, small_frames());
  constexpr std::uint64_t kChunk = 65536;
  constexpr std::uint64_t kChunks = 40;
  write_bytes(a->dev.dir.path() / "src", pattern(kChunks * kChunk));
  auto tid = run(a->te->add_file(z, a->dev.dir.path() / "src"));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(a->hub.wait_for(1));  // the offer, on stream 1

  a->hub.park(LoopHub::Park::Data);
  inbound(*a, z, msg::TransferAnswer{*tid, 0}, 1);
  ASSERT_TRUE(eventually([&] { return a->hub.parked() == 1; }));
  const int reads = gate->reads()["src"];
  for (int i = 0; i < 3; ++i) {
    a->te->submit(eng::Kick{});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(a->hub.parked(), 1U);
  EXPECT_EQ(gate->reads()["src"], reads);

  a->hub.release();
  ASSERT_TRUE(eventually([&] { return a->hub.data_bytes.load() == kChunks * kChunk; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::uint64_t> in_order;
  for (std::uint64_t i = 0; i < kChunks; ++i) in_order.push_back(i * kChunk);
  EXPECT_EQ(a->hub.data_offsets(), in_order);
}

// Over a session whose frame limit is below the usual chunk size, the offer names a smaller
// chunk, and the data runs send chunks of that size, so the receiver takes them.
TEST_F(TransferWorkers, DataRunsSendTheChunkSizeTheOfferNamed) {
  Node a('a', rt, clock), b('b', rt, clock);
  a.dev.add_peer(b.dev.self_id);
  b.dev.add_peer(a.dev.self_id, "auto");
  link(a, b, small_frames());
  const auto bytes = pattern(40 * 65536 + 7, 9);
  write_bytes(a.dev.dir.path() / "small.bin", bytes);
  auto tid = run(a.te->add_file(b.dev.self_id, a.dev.dir.path() / "small.bin"));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(eventually([&] {
    return out_state(a, *tid) == model::OutState::Completed &&
           in_state(b, a.dev.self_id, *tid) == model::InState::Completed;
  })) << testing::PrintToString(b.hub.lines());
  EXPECT_EQ(b3(read_bytes(b.dev.incoming() / "small.bin")), b3(bytes));
}

// A run whose read fails, or whose read task dies, is the sender's failed read: the transfer is
// cancelled as changed (204) on its stream and no data leaves. The source itself did not
// change, so nothing replaces it.
TEST_F(TransferWorkers, AFailedOrDeadReadCancelsTheTransfer) {
  for (const auto fault : {Fault::Error, Fault::Throw}) {
    SCOPED_TRACE(fault == Fault::Error ? "the read fails" : "the read's task dies");
    auto gate = std::make_shared<GateFs>();
    auto a = node_with_z('a', gate);
    write_bytes(a->dev.dir.path() / "src", pattern(100'000));
    auto tid = run(a->te->add_file(z, a->dev.dir.path() / "src"));
    ASSERT_TRUE(tid);
    ASSERT_TRUE(a->hub.wait_for(1));

    gate->fail(Op::Read, fault);
    inbound(*a, z, msg::TransferAnswer{*tid, 0}, 1);
    ASSERT_TRUE(eventually([&] { return out_state(*a, *tid) == model::OutState::Cancelled; }))
        << testing::PrintToString(a->hub.lines());
    EXPECT_EQ(out_reason(*a, *tid), 204U);
    EXPECT_TRUE(publishes(*a, model::event::Cancelled{z, *tid, 204}));
    ASSERT_TRUE(a->hub.wait_for(2));
    EXPECT_EQ(a->hub.lines(), (std::vector<std::string>{"open", "stream 37 code=204 flag=1"}));
    EXPECT_EQ(a->hub.streams(), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(a->hub.data_bytes.load(), 0U);
    EXPECT_GE(gate->failed(), 1);
    auto all = run(a->te->all_outgoing());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1U);
  }
}

}  // namespace
}  // namespace weftline_core::test::transfer
