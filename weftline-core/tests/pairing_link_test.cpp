// The pairing link and the pairing handshake over an in-memory byte stream, every deadline on
// the virtual clock.
#include <gtest/gtest.h>

#include <thread>

#include "session_support.hpp"
#include "db_support.hpp"
#include "weftline_core/session/channel.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/pairing/handshake.hpp"
#include "weftline_core/pairing/link.hpp"
#include "weftline_crypto/derive.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_crypto/record.hpp"

namespace weftline_core::pairing {
namespace {

namespace asio = boost::asio;
namespace msg = weftline_protocol::message;
using test::StreamPair;

class PairingLink : public ::testing::Test {
 protected:
  // Each test gets its own virtual clock, which moves when the test advances it, so a deadline can
  // be hit to the millisecond without real waiting.
  PairingLink() { clock = std::make_shared<weftline_async::VirtualClock>(); }

  // Pairs the virtual clock with a wall clock fixed at 500,000 hours after the epoch. Advancing
  // the virtual clock leaves the wall time where it is.
  LinkClocks clocks() const {
    return LinkClocks{clock, [] { return std::chrono::system_clock::time_point(std::chrono::hours(500'000)); }};
  }
  // The opening time is read when this is called, so a test must build the config before it
  // advances the clock if limits are to count from the start.
  MachineConfig config(bool responder) const {
    MachineConfig c;
    c.platform = 1;
    c.name = responder ? "inviter" : "joiner";
    c.descriptor = "test";
    c.opened_at = clock->now();
    c.responder = responder;
    return c;
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the calling thread until the coroutine has finished on the runtime. A temporary
    // lambda with reference captures is therefore fine inside the argument, as it lives until this
    // call returns; a spawned one would not.
    return weftline_async::block_on(rt.executor(), std::move(a));
  }
  // Everything the other end wrote, opened under `transport`, as frames.
  static std::vector<msg::Message> frames_in(test::Pipe& pipe, weftline_crypto::noise::Transport& transport) {
    std::vector<std::uint8_t> bytes;
    {
      // The pipe is emptied as it is copied, so a later call sees newer bytes alone. That matters
      // because a Noise transport opens records in the order they were sealed and cannot open the
      // same one twice.
      std::lock_guard held(pipe.mutex);
      for (auto b : pipe.bytes) bytes.push_back(std::to_integer<std::uint8_t>(b));
      pipe.bytes.clear();
    }
    weftline_crypto::record::QuicRecordDecoder records;
    records.push(bytes);
    weftline_protocol::frame::FrameDecoder frames(1 << 20);
    for (auto& r : records.queue()) frames.push(transport.open_record(r).value());
    std::vector<msg::Message> out;
    while (auto f = frames.next_frame()) {
      // An empty outer result means no whole frame is left. An outer result without a frame inside
      // stops the loop early, and the messages gathered so far are returned.
      if (!*f) break;
      out.push_back(std::move((*f)->message));
    }
    return out;
  }
  // The lock is released before the notification, so the woken reader can take the mutex at once.
  static void put(test::Pipe& pipe, std::span<const std::uint8_t> bytes) {
    {
      std::lock_guard held(pipe.mutex);
      for (auto b : bytes) pipe.bytes.push_back(std::byte{b});
    }
    pipe.readable.notify_one();
  }
  // One sealed record carrying `plain`, in its envelope.
  static std::vector<std::uint8_t> record_of(weftline_crypto::noise::Transport& t, std::span<const std::uint8_t> plain) {
    auto sealed = t.seal_record(plain).value();
    // The envelope is a two-byte length, high byte first: a sealed size of 300 gives 0x01 0x2C.
    // Sizes above 65,535 do not fit.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(sealed.size() >> 8), static_cast<std::uint8_t>(sealed.size())};
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
  }
  // Builds ten bytes: type, flags, four zero bytes and the length, high byte first. 70,000 becomes
  // 00 01 11 70. The length is merely declared, as no payload follows, so a frame can be rejected
  // on its header alone.
  static std::vector<std::uint8_t> header(std::uint8_t type, std::uint8_t flags, std::uint32_t len) {
    return {type, flags, 0, 0, 0, 0, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
            static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  }

  // Two workers let spawned tasks make progress while the test body moves the clock from its own
  // thread.
  weftline_async::Runtime rt{{.workers = 2}};
  std::shared_ptr<weftline_async::VirtualClock> clock;
};

// Spawned coroutines take everything by value: a lambda's captures would die with the lambda.
asio::awaitable<Step> first_step(ByteStream stream, weftline_crypto::noise::Transport transport, MachineConfig config,
                                 LinkClocks clocks) {
  auto link = co_await Link::open(std::move(stream), std::move(transport), std::move(config), std::move(clocks));
  // No deadline is passed, so the wait ends through the link's own limits or the stream. The step
  // is moved out because the link is destroyed when this coroutine returns.
  co_return std::move(*(co_await link.next_event(std::nullopt)));
}

// The stream is held by value in this coroutine's frame, which keeps it alive until the handshake
// that works on it has ended.
asio::awaitable<std::expected<InviterHandshake, PairingError>> respond_on(ByteStream s, Identity id,
                                                                          std::optional<std::uint8_t> first,
                                                                          Instant start, LinkClocks clocks) {
  co_return co_await respond(s, std::move(id), first, start, std::move(clocks));
}

// Returns 0 for anything that is not a fatal error report, so callers compare against nonzero
// codes.
std::uint32_t close_code(const msg::Message& m) {
  const auto* e = m.get<msg::ErrorReport>();
  return e && e->fatal ? e->code : 0;
}

// Feeds the link one sealed record per case, each holding a bad frame header, and checks the step
// reported, the close code written and that the link then has nothing left to decode.
TEST_F(PairingLink, FrameErrorsCloseWithTheirCodeAndAreNotDecodedAgain) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t code;
  };
  const Case cases[] = {
      {header(200, 0, 0), 3},         // unknown frame type
      {header(4, 0, 70'000), 5},      // above 65,536 before agreement
      {header(4, 2, 0), 2},           // flag byte above 1
  };
  for (const auto& c : cases) {
    // Each case needs new transports and pipes, since the link takes its transport over and ends
    // with the error.
    auto [ta, tb] = test::transport_pair();
    StreamPair pair;
    auto outcome = run([&](auto stream, auto transport) -> asio::awaitable<std::pair<Step, Step>> {
      auto link = co_await Link::open(std::move(stream), std::move(transport), config(false), clocks());
      put(*pair.ba, record_of(tb, c.bytes));
      auto first = co_await link.next_event(std::nullopt);
      // Asked again, the link does not meet the rejected bytes a second time.
      auto second = co_await link.next_event(clock->now());
      co_return std::pair(std::move(*first), std::move(*second));
    }(pair.a(), std::move(ta)));
    EXPECT_EQ(outcome.first.kind, Step::Kind::Ended);
    EXPECT_EQ(outcome.first.cause, EndCause::local(c.code));
    EXPECT_EQ(outcome.second.kind, Step::Kind::TimedOut);
    auto written = frames_in(*pair.ab, tb);
    // Stops the test here on a wrong count, because the next line indexes the third frame. Exactly
    // three also shows that the second call wrote no further close.
    ASSERT_EQ(written.size(), 3u);  // HELLO, capabilities, close
    EXPECT_EQ(close_code(written[2]), c.code);
  }
}

// Checks two ways an opening fails: the peer stays silent until the limit, or it sends a record
// that cannot be opened.
TEST_F(PairingLink, OpeningLimitQueuedStepsBrokenAndEof) {
  {  // No HELLO answer: close 7 at start + 15 s.
    auto [ta, tb] = test::transport_pair();
    StreamPair pair;
    auto task = weftline_async::spawn(rt.executor(), first_step(pair.a(), std::move(ta), config(false), clocks()));
    // The task must be asleep on the clock before time moves; otherwise the check at 14,999 ms
    // could pass merely because the task had not got that far.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::milliseconds(14'999));
    EXPECT_FALSE(task.is_finished());
    clock->advance(std::chrono::milliseconds(1));
    auto step = run(task.join()).value();
    EXPECT_EQ(step.cause, EndCause::local(7));
    EXPECT_EQ(close_code(frames_in(*pair.ab, tb).back()), 7u);
  }
  {  // A record that does not open: Broken next, although an earlier record's frame is buffered.
    auto [ta, tb] = test::transport_pair();
    StreamPair pair;
    auto steps = run([&](auto stream, auto transport) -> asio::awaitable<std::vector<Step::Kind>> {
      auto link = co_await Link::open(std::move(stream), std::move(transport), config(false), clocks());
      auto good = record_of(tb, header(200, 0, 0));
      auto bad = record_of(tb, header(4, 0, 0));
      // Flips one bit in the last sealed byte. The length in front stays intact, so the record is
      // still cut out correctly and fails when it is opened.
      bad.back() ^= 1;
      good.insert(good.end(), bad.begin(), bad.end());
      // Both records go in with one call, in the order they were sealed, so the flipped bit is the
      // sole reason the second does not open.
      put(*pair.ba, good);
      std::vector<Step::Kind> kinds;
      // Asking three times shows that Broken is lasting: the link neither recovers nor goes back
      // to the buffered frame.
      for (int i = 0; i < 3; ++i) kinds.push_back((co_await link.next_event(std::nullopt))->kind);
      co_return kinds;
    }(pair.a(), std::move(ta)));
    // The earlier record's frame is never decoded: no close message for it.
    EXPECT_EQ(steps, (std::vector<Step::Kind>{Step::Kind::Broken, Step::Kind::Broken, Step::Kind::Broken}));
    // Decoding the frame of type 200 would have added a third frame, a close with code 3.
    EXPECT_EQ(frames_in(*pair.ab, tb).size(), 2u);
  }
}

// Runs two real links against each other in one coroutine, then checks on a separate stream that a
// refusal skips the opening messages.
TEST_F(PairingLink, TwoLinksEstablishDeliverBeforeEofAndRefuseSendsOnlyTheClose) {
  auto [ta, tb] = test::transport_pair();
  StreamPair pair;
  auto steps = run([&](auto sa, auto sb, auto xa, auto xb) -> asio::awaitable<std::vector<Step::Kind>> {
    // The drain would wait for the peer's end on the virtual clock: none here.
    auto a = co_await Link::open(std::move(sa), std::move(xa), config(false), clocks(), LinkLimits{.drain = {}});
    auto b = co_await Link::open(std::move(sb), std::move(xb), config(true), clocks());
    std::vector<Step::Kind> kinds;
    // A send before establishment is turned down with a return value and leaves the link usable:
    // the same message is sent again further down.
    const auto early = co_await a.send(Message(msg::SasDecision{true}));
    EXPECT_EQ(early, 6);  // not established yet
    // Both links were opened before either one waits, so each finds the other's opening messages
    // on the way. This lets one coroutine drive the two ends in turn.
    kinds.push_back((co_await a.next_event(std::nullopt))->kind);
    kinds.push_back((co_await b.next_event(std::nullopt))->kind);
    const auto one = co_await a.send(Message(msg::SasDecision{true}));
    const auto two = co_await a.send(Message(msg::SasDecision{false}));
    EXPECT_EQ(one, 255);
    EXPECT_EQ(two, 255);
    co_await a.close();
    // The reads start after the other end has closed. Both messages must still come out, in order,
    // before Eof.
    for (int i = 0; i < 3; ++i) kinds.push_back((co_await b.next_event(std::nullopt))->kind);
    co_return kinds;
  }(pair.a(), pair.b(), std::move(ta), std::move(tb)));
  EXPECT_EQ(steps, (std::vector<Step::Kind>{Step::Kind::Established, Step::Kind::Established, Step::Kind::Message,
                                            Step::Kind::Message, Step::Kind::Eof}));

  // The first transports were moved into the links, so the refusal gets a new pair.
  auto [tc, td] = test::transport_pair();
  StreamPair other;
  run([&](auto s, auto x) -> asio::awaitable<void> {
    co_await Link::refuse(std::move(s), std::move(x), config(true), 111, clocks(), LinkLimits{.drain = {}});
  }(other.a(), std::move(tc)));
  auto written = frames_in(*other.ab, td);
  // One frame in total: an opened link would have written its HELLO and capabilities ahead of the
  // close.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(close_code(written[0]), 111u);
}

// A stream whose writes never complete, like a peer that stopped reading.
struct StuckStream {
  boost::asio::awaitable<weftline_transport::ReadResult> read_some(std::span<std::byte>) {
    auto g = gate;  // the stream may go while the read waits
    // Waits until the test notifies the gate, then reports zero bytes read.
    co_await g->notified();
    co_return std::size_t{0};
  }
  // Never succeeds: it hangs until the gate is notified and then returns an error, so no byte
  // counts as written.
  boost::asio::awaitable<weftline_transport::WriteResult> write_some(std::span<const std::byte>) {
    auto g = gate;
    co_await g->notified();
    co_return std::unexpected(weftline_transport::IoError{weftline_transport::IoErrorKind::not_connected, "stream closed"});
  }
  // Passing on the first buffer is enough, because write_some ignores its contents and hangs
  // either way.
  boost::asio::awaitable<weftline_transport::WriteResult> write_vectored(std::span<const std::span<const std::byte>> b) {
    const auto first = b.empty() ? std::span<const std::byte>{} : b[0];
    co_return co_await write_some(first);
  }
  // Flush and shutdown finish at once, so a hang in the test comes from a read or a write.
  boost::asio::awaitable<weftline_transport::VoidResult> flush() { co_return weftline_transport::VoidResult{}; }
  boost::asio::awaitable<weftline_transport::VoidResult> shutdown() { co_return weftline_transport::VoidResult{}; }
  // Shared, so the test keeps a handle to the gate after the stream itself has been moved into the
  // link.
  std::shared_ptr<weftline_async::Notify> gate = std::make_shared<weftline_async::Notify>();
};

// Opening the link has to write, so a write that hangs holds up Link::open itself. It must return
// a broken link at 30,000 ms and not one millisecond earlier.
TEST_F(PairingLink, AWriteThatNeverEndsBreaksTheLinkAfterThirtySeconds) {
  auto [ta, tb] = test::transport_pair();
  StuckStream stuck;
  auto gate = stuck.gate;
  // The lambda captures nothing and takes its values as parameters, which live in the coroutine's
  // frame after the lambda is gone.
  auto task = weftline_async::spawn(rt.executor(), [](auto transport, StuckStream st, MachineConfig cfg,
                                                      LinkClocks lc) -> asio::awaitable<bool> {
    auto link = co_await Link::open(ByteStream(std::move(st)), std::move(transport), std::move(cfg), std::move(lc));
    co_return link.broken();
  }(std::move(ta), std::move(stuck), config(false), clocks()));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // This is already past the 15 s opening limit, so that limit is not what ends a write stuck
  // inside open.
  clock->advance(std::chrono::milliseconds(29'999));
  EXPECT_FALSE(task.is_finished());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(run(task.join()).value());
  // Let the stuck read and write end before the run time goes.
  for (int i = 0; i < 2; ++i) {
    // One notification wakes one waiter, hence two rounds. The pause is real time, giving the
    // workers a chance to run what was woken.
    gate->notify_one();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- the handshake ----

class Gate final : public joiner::BindingGate {
 public:
  explicit Gate(bool answer) : answer_(answer) {}
  // Gives the fixed answer and counts the calls, so a test can tell whether a joiner got as far as
  // claiming its code.
  bool take() override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  bool answer_;
};

// Runs the joiner's and inviter's handshakes in turn through success, reuse of a code, silence
// after message 2 and silence from the joiner. The parts share one database, so a code used in the
// first part is still known in the second.
TEST_F(PairingLink, HandshakeBytesCommitmentAndDeadlines) {
  test::TempDir dir;
  auto db = std::make_shared<db::dbq::SharedStateDb>(test::open_db(dir));
  SqlitePairingStore store(rt.blocking_executor(), db);
  auto joiner_id = std::make_shared<const weftline_crypto::identity::StaticKeypair>(test::keypair(3));
  auto inviter_id = std::make_shared<const weftline_crypto::identity::StaticKeypair>(test::keypair(4));
  weftline_protocol::uri::PairingUri link;
  // The joiner learns from the link which key the inviter must prove, which the row with another
  // key relies on below.
  link.pk = inviter_id->public_key();

  StreamPair pair;
  auto gate = std::make_shared<Gate>(true);
  auto [j, i] = run([&]() -> asio::awaitable<std::pair<std::expected<JoinerHandshake, PairingError>,
                                                         std::expected<InviterHandshake, PairingError>>> {
    auto sa = pair.a();
    auto sb = pair.b();
    auto ex = co_await asio::this_coro::executor;
    // The inviter runs as its own task because each side waits for the other's messages; awaiting
    // one before starting the other would never finish.
    auto inv = weftline_async::spawn(ex, respond_on(std::move(sb), inviter_id, std::nullopt, clock->now(), clocks()));
    auto jr = co_await initiate(sa, joiner_id, link, gate, store, clock->now(), clocks());
    auto ir = co_await inv.join();
    co_return std::pair(std::move(jr), std::move(*ir));
  }());
  ASSERT_TRUE(j) << j.error().message();
  ASSERT_TRUE(i) << i.error().message();
  // The sum is the leading kind byte, message 1 with 34 bytes and message 3 with 102, 137 in all.
  EXPECT_EQ(pair.ab->written, 1u + 34 + 102);
  EXPECT_EQ(pair.ba->written, 134u);
  EXPECT_EQ(j->handshake_hash, i->handshake_hash);
  // The commitment the joiner received must match the nonce the inviter kept, which ties message 2
  // to the value used later.
  EXPECT_TRUE(weftline_crypto::derive::verify_sas_commit(*j->commitment, i->inviter_nonce->bytes()));
  EXPECT_EQ(i->remote_static, joiner_id->public_key());

  // The same link again within 180 s: the code is used; no message 3 goes out.
  StreamPair again;
  auto second = run([&]() -> asio::awaitable<std::pair<std::expected<JoinerHandshake, PairingError>,
                                                       std::expected<InviterHandshake, PairingError>>> {
    auto sa = again.a();
    auto sb = again.b();
    auto ex = co_await asio::this_coro::executor;
    auto inv = weftline_async::spawn(ex, respond_on(std::move(sb), inviter_id, std::nullopt, clock->now(), clocks()));
    auto jr = co_await initiate(sa, joiner_id, link, gate, store, clock->now(), clocks());
    // The clock does not move in this part, so the inviter cannot be relying on its 15 s deadline
    // to end here.
    auto ir = co_await inv.join();
    co_return std::pair(std::move(jr), std::move(*ir));
  }());
  ASSERT_FALSE(second.first);
  EXPECT_EQ(second.first.error().kind(), PairingError::Kind::CodeAlreadyUsed);
  // 35 bytes: the kind byte and message 1, without the 102 of message 3.
  EXPECT_EQ(again.ab->written, 1u + 34);

  // Silence after message 2 on either side: the deadline at start + 15 s decides the error.
  struct Case {
    bool other_key;  // the answer comes under a key other than the link's
    PairingError::Kind joiner;
  };
  // The outcome turns on whether the claim was made. With the right key the joiner claims and is
  // then cut off, giving Interrupted; with another key it stops before the claim.
  for (const auto& c : {Case{false, PairingError::Kind::Interrupted}, Case{true, PairingError::Kind::NoAuthenticatedAnswer}}) {
    StreamPair silent;
    auto fresh = link.clone();
    // Flipping different bits gives the two rows different codes, and the clone leaves the
    // original link unchanged.
    fresh.cap.mutable_bytes()[0] ^= static_cast<std::uint8_t>(c.other_key ? 1 : 2);  // a code not yet used
    // Key 4 is the inviter's own, matching the link; key 5 is not.
    auto answering = std::make_shared<const weftline_crypto::identity::StaticKeypair>(test::keypair(c.other_key ? 5 : 4));
    auto counting = std::make_shared<Gate>(true);
    // A store that never answers keeps the joiner between its claim and message 3.
    auto slow = SqlitePairingStore(rt.blocking_executor(), db).with_ledger(
        [c = clock](Key32, std::int64_t, std::int64_t) -> asio::awaitable<db::StateResult<bool>> {
          // The clock is passed as a parameter to an inner lambda without captures, so it stays
          // alive in the coroutine's frame while that sleeps.
          return [](std::shared_ptr<weftline_async::VirtualClock> vc) -> asio::awaitable<db::StateResult<bool>> {
            // An hour is far beyond the 15 s deadline, so the deadline ends the attempt first.
            co_await vc->sleep_for(std::chrono::hours(1));
            co_return true;
          }(c);
        });
    auto task = weftline_async::spawn(
        rt.executor(),
        [](ByteStream s, Identity id, weftline_protocol::uri::PairingUri l, std::shared_ptr<Gate> g,
           SqlitePairingStore st, Instant start, LinkClocks lc) -> asio::awaitable<std::expected<JoinerHandshake, PairingError>> {
          co_return co_await initiate(s, id, l, g, st, start, lc);
        }(silent.a(), joiner_id, fresh.clone(), counting, slow, clock->now(), clocks()));
    auto peer = weftline_async::spawn(rt.executor(), [](ByteStream s, Identity responder,
                                                        std::shared_ptr<weftline_async::VirtualClock> vclock) -> asio::awaitable<void> {
      // The answering side: message 2, then nothing.
      std::array<std::byte, 1> kind{};
      (void)co_await weftline_transport::read_exact(s, kind);
      auto hs = weftline_crypto::noise::Handshake::create(weftline_crypto::noise::pattern_xx, false,
                                                          responder->private_key().bytes(), std::nullopt).value();
      auto m1 = co_await session::channel::read_frame(s);
      (void)hs.read_message(*m1);
      std::array<std::uint8_t, 32> commit{};
      auto m2 = hs.write_message(msg::XxPayload::encode(commit)).value();
      (void)co_await session::channel::write_frame(s, m2);
      // Keeps the stream open, so the joiner meets silence and not an end of stream.
      co_await vclock->sleep_for(std::chrono::hours(2));
    }(silent.b(), answering, clock));
    if (!c.other_key) {
      // Claimed, and held in the code's record by the silent store: only the deadline ends it.
      for (int w = 0; w < 500 && counting->calls == 0; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Three sleepers are expected: the joiner's deadline, the store's hour and the peer's two
      // hours. Advancing 15 s then reaches the deadline alone.
      ASSERT_TRUE(clock->wait_for_sleepers(3));
      clock->advance(std::chrono::seconds(15));
    }
    auto jr = run(task.join()).value();
    ASSERT_FALSE(jr);
    EXPECT_EQ(jr.error().kind(), c.joiner);
    EXPECT_EQ(counting->calls, c.other_key ? 0 : 1);
    if (c.other_key) {  // no claim, and no code recorded
      // Looks the code up by the BLAKE2s hash of its capability bytes. An answer under the wrong
      // key must not use up a code.
      auto used = run(store.code_was_used(weftline_crypto::hash::blake2s({fresh.cap.bytes()}), 0));
      EXPECT_FALSE(used.value());
    }
    // The peer would otherwise stay asleep on the virtual clock, two hours from its end.
    peer.abort();
  }

  // A joiner that stops after message 1: the inviter's handshake times out at start + 15 s.
  StreamPair mute;
  // The first byte is handed over as an argument here, where the earlier calls passed none and
  // left it on the stream. Nothing is written at the other end, so the deadline has to end the
  // wait.
  auto inv = weftline_async::spawn(rt.executor(), respond_on(mute.b(), inviter_id, std::uint8_t{1}, clock->now(), clocks()));
  auto keep = mute.a();  // open, silent
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::seconds(15));
  auto ir = run(inv.join()).value();
  ASSERT_FALSE(ir);
  EXPECT_EQ(ir.error().kind(), PairingError::Kind::TimedOut);
  // The silent end had to stay open until the inviter's result was in, or the inviter would have
  // seen the stream end. An empty coroutine now takes it and drops it.
  run([](ByteStream) -> asio::awaitable<void> { co_return; }(std::move(keep)));
}

}  // namespace
}  // namespace weftline_core::pairing
