// The clipboard flows on a real run time with a recording hub, an in-memory clipboard and the
// virtual clock: fan-out, keep and redelivery, echoes, incoming items and private writes.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "clipboard/digest.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_clipboard/testing/fake_clipboard.hpp"
#include "weftline_core/clipboard/engine.hpp"
#include "weftline_core/clipboard/native.hpp"

namespace weftline_core::clipboard {
namespace {

namespace asio = boost::asio;
namespace msg = weftline_protocol::message;
namespace he = session::hub::event;
using weftline_clipboard::testing::FakeClipboard;
using namespace std::chrono_literals;

// The ids are 32 characters long and sort as A, B, C, the order in which connected peers are
// listed.
const std::string A(32, 'a'), B(32, 'b'), C(32, 'c');

// Records what the engine asks of it, under one mutex because engine coroutines run on worker
// threads while the test thread reads. Tests choose a peer's answer through `answers`; a peer
// without an entry gets kHubSent.
class RecordingHub final : public ClipboardHub {
 public:
  asio::awaitable<std::uint8_t> send(std::string peer, msg::Message message) override {
    std::lock_guard lock(m);
    const auto* item = message.get<msg::ClipboardItem>();
    // Recorded before the answer is chosen, so a send that the hub then refuses still appears in
    // `sends`. A message that is no clipboard item is recorded with an empty text.
    sends.emplace_back(peer, item ? std::string(item->text.view()) : std::string());
    co_return answers.contains(peer) ? answers[peer] : kHubSent;
  }
  // Never answers: the caller must not be waiting for it.
  asio::awaitable<std::uint8_t> send_on_session(std::uint64_t session, std::uint32_t stream, msg::Message message,
                                                bool close) override {
    {
      // The inner block releases the mutex before the co_await below. Held across the suspension,
      // it would block the test's reads and the other hub calls for good.
      std::lock_guard lock(m);
      const auto* e = message.get<msg::ErrorReport>();
      // A message that is no error report is stored with code 0 and fatal set, so it cannot pass
      // for the non-fatal report the table test expects.
      on_session.push_back({session, stream, e ? e->code : 0, e ? e->fatal : true, close});
    }
    auto never = silent.notified();
    co_await std::move(never);
    co_return kHubSent;
  }
  void close_session(std::uint64_t session, std::uint32_t code) override {
    std::lock_guard lock(m);
    closed.emplace_back(session, code);
  }
  struct OnSession {
    std::uint64_t session;
    std::uint32_t stream, code;
    bool fatal, close;
  };
  // Returns a copy made under the lock, so a test can compare it while workers go on sending.
  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard lock(m);
    return sends;
  }

  std::mutex m;
  weftline_async::Notify silent;
  std::map<std::string, std::uint8_t> answers;
  std::vector<std::pair<std::string, std::string>> sends;
  std::vector<OnSession> on_session;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> closed;
};

class Stores final : public ClockStore, public PolicySource {
 public:
  std::expected<std::uint64_t, StateError> load() override { return 0; }
  std::expected<void, StateError> save(std::uint64_t) override { return {}; }
  std::expected<ClipPolicy, StateError> policy(std::string_view peer) override {
    std::lock_guard lock(m);
    auto it = policies.find(std::string(peer));
    // A peer without an entry may both send and receive; tests add an entry only to take a
    // direction away. The first flag of ClipPolicy is for sending to the peer, the second for
    // receiving from it.
    return it == policies.end() ? ClipPolicy{true, true} : it->second;
  }
  std::mutex m;
  std::map<std::string, ClipPolicy> policies;
};

class WallClock final : public transfer::model::Clock {
 public:
  std::int64_t now_ms() const override { return 1'700'000'000'000; }
};

EffectiveLimits limits(std::uint64_t clip, bool allowed = true) {
  EffectiveLimits l;
  l.clipboard_limit = clip;
  l.clipboard = allowed;
  return l;
}

// The digest always matches the text, so a test that wants a mismatch must alter it afterwards.
// The id is one byte repeated, and the default hlc equals the frozen clock's time with zero in the
// low 16 bits.
ClipboardItem flow_item(std::string_view text, std::uint8_t id,
                        std::uint64_t hlc = std::uint64_t{1'700'000'000'000} << 16) {
  ClipboardItem item{SecretString(text), {}, hlc, digest_of(text)};
  item.id.fill(id);
  return item;
}

struct ClipboardFlows : ::testing::Test {
  // Declared first and therefore destroyed last: the engine, the receiver and the task handles
  // below are gone before the runtime that executes their work.
  weftline_async::Runtime rt{weftline_async::Runtime::Options{.workers = 2, .blocking_threads = 4}};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  std::shared_ptr<Stores> stores = std::make_shared<Stores>();
  std::shared_ptr<FakeClipboard> fake = std::make_shared<FakeClipboard>();
  std::shared_ptr<ClipboardRuntime> runtime = std::make_shared<ClipboardRuntime>();
  std::optional<ClipboardEngine> engine;
  std::optional<weftline_async::Receiver<ClipboardEvent>> events;
  std::vector<weftline_async::TaskHandle<void>> tasks;

  // Uses the fields as they are at the time of the call, so a test that needs another fake
  // clipboard must replace `fake` first. A second call replaces the engine and its receiver.
  void make(bool with_backend = true, std::shared_ptr<ClipboardSink> sink = nullptr) {
    auto core = ClipboardCore::with_capacity(std::string(32, 'o'), stores, stores, std::make_shared<WallClock>(), 1024);
    auto [e, rx] = ClipboardEngine::start_with(hub, std::move(*core), std::move(sink),
                                               with_backend ? std::make_shared<NativeBackend>(fake) : nullptr, runtime,
                                               rt.blocking_executor(), clock, rt.executor());
    engine.emplace(e);
    events.emplace(std::move(rx));
  }
  void start_backend() {
    // The engine only hands back its backend coroutines; nothing the fake clipboard reports is
    // acted on until they are spawned. The handles are kept so that TearDown can abort them.
    for (auto& t : engine->start_backend()) tasks.push_back(weftline_async::spawn(rt.executor(), std::move(t)));
  }
  void TearDown() override {
    // Stops the engine while its tasks can still run, then aborts what is left. A test that has
    // already stopped the engine reaches this too, so stop() must tolerate a second call.
    if (engine) run(engine->stop());
    for (auto& t : tasks) t.abort();
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    // Blocks the test thread until the coroutine has finished, so whatever it awaited is visible
    // on return. Work it spawned may still be running and needs eventually().
    return weftline_async::block_on(rt.executor(), std::move(aw));
  }
  void up(std::uint64_t session, const std::string& peer, std::uint64_t clip = 1000) {
    session::hub::AppEvent ev = he::SessionUp{session::machine::SessionInfo{{}, limits(clip)}, peer, session};
    run(engine->on_hub_event(ev));
  }
  // The item as the hub delivers it on `session`, from `peer`.
  void deliver(std::uint64_t session, const std::string& peer, const ClipboardItem& item,
               weftline_protocol::stream::Received note = weftline_protocol::stream::Received::Deliver) {
    // The text is cloned into a fresh message, which leaves the caller's item intact for a second
    // delivery or later comparison.
    session::hub::AppEvent ev = he::Inbound{
        peer, msg::Message(msg::ClipboardItem{item.id, item.hlc, item.digest, item.text.clone()}), 0, 0, session, note};
    run(engine->on_hub_event(ev));
  }
  // Empties the queue without waiting: each call returns only what arrived since the last one, so
  // a polling caller must add up results itself.
  std::vector<ClipboardEvent> notices() {
    std::vector<ClipboardEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Polls about once a millisecond for at least five seconds, then checks a last time. `done` may
  // run many times, so a predicate that consumes notices has to keep them outside itself.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
};

TEST_F(ClipboardFlows, FanOutSortsEveryTargetIntoOneList) {
  make();
  // Each peer meets a different rule for the 5 bytes of "hello": C's session takes only 3, A's
  // takes 1000, and B is barred by the policy set below. Only A's copy reaches the hub.
  up(1, C, 3);
  up(2, A);
  up(3, B);
  stores->policies[B] = ClipPolicy{false, true};
  auto report = run(engine->fan_out(flow_item("hello", 1), std::nullopt, false));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sent, std::vector<std::string>{A});
  EXPECT_EQ(report->skipped, std::vector<std::string>{B});
  EXPECT_EQ(report->too_large, std::vector<std::string>{C});
  EXPECT_TRUE(report->failed.empty());
  EXPECT_EQ(hub->sent(), (std::vector<std::pair<std::string, std::string>>{{A, "hello"}}));
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  const auto& sent = std::get<event::Sent>(n[0]);
  EXPECT_EQ(sent.len, 5u);
  EXPECT_EQ(sent.sent_to, std::vector<std::string>{A});
  EXPECT_EQ(sent.too_large_for, std::vector<std::string>{C});
}

TEST_F(ClipboardFlows, HubAnswersAndLimitsDecideTheLists) {
  make();
  // Changed after the engine was built: the limit is read from the shared runtime at each send,
  // not copied at the start.
  runtime->max_clipboard_size = 5;
  up(1, A);
  up(2, B);
  up(3, C);
  hub->answers[A] = kHubBeyondWindow;
  hub->answers[B] = session::hub::kHubGone;
  // Exactly the local limit is sent; 9 counts as too large, anything else as failed.
  auto report = run(engine->fan_out(flow_item("12345", 1), std::nullopt, false));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->too_large, std::vector<std::string>{A});
  EXPECT_EQ(report->failed, std::vector<std::string>{B});
  EXPECT_EQ(report->sent, std::vector<std::string>{C});

  // send_item: the limit error only when nobody took it and it was too large for someone.
  auto none = run(engine->send_item(flow_item("123456", 2), std::nullopt, false));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ClipboardError::Kind::TooLarge);
  auto some = run(engine->send_item(flow_item("12345", 3), std::vector<std::string>{A, B}, false));
  ASSERT_FALSE(some);  // A too large, B failed, nothing sent
  // A failed send alone is no error; the caller finds it in the report.
  auto failed_only = run(engine->send_item(flow_item("12345", 4), std::vector<std::string>{B}, false));
  ASSERT_TRUE(failed_only);
  // The named peer has no session, so it lands in no list and the call still succeeds.
  auto nobody = run(engine->send_item(flow_item("x", 5), std::vector<std::string>{std::string(32, 'z')}, false));
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->sent.empty() && nobody->too_large.empty() && nobody->failed.empty());
  // One fan_out and four send_item calls give five, including the two that returned an error.
  EXPECT_EQ(notices().size(), 5u);  // one Sent per fan-out, empty ones included
}

TEST_F(ClipboardFlows, LocalCopiesGoOutUnlessEchoesOrSyncOff) {
  make();
  start_backend();
  up(1, A);
  fake->copy("first");
  ASSERT_TRUE(eventually([&] { return hub->sent().size() == 1; }));

  // A pending private write is never sent.
  {
    std::lock_guard lock(engine->inner()->private_mutex);
    // Sequence number 99 is arbitrary here; the match is made on the digest.
    engine->inner()->private_write = PrivateWrite{digest_of("secret"), {}, 99};
  }
  fake->copy("secret");
  // A text applied from a peer and reported back is not re-sent; a second copy of it is.
  deliver(1, A, flow_item("from-a", 7, (std::uint64_t{1'700'000'000'000} << 16) + 100));
  ASSERT_EQ(fake->current(), "from-a");
  // The fake does not report its own writes, so receiving leaves no digest to match. Setting one
  // by hand imitates a clipboard that does report them.
  engine->inner()->lock.if_sound([](ClipboardCore& c) { c.applied_digest = digest_of("from-a"); });
  fake->copy("from-a");
  // A swallowed echo leaves nothing at the hub to wait for, so the test waits for the digest to be
  // used up. Only then is the next copy of the same text certain to count as a new one.
  ASSERT_TRUE(eventually([&] {
    bool consumed = false;
    engine->inner()->lock.if_sound([&](ClipboardCore& c) { consumed = !c.applied_digest; });
    return consumed;
  }));
  fake->copy("from-a");
  ASSERT_TRUE(eventually([&] { return hub->sent().size() == 2; }));
  EXPECT_EQ(hub->sent()[1].second, "from-a");
  // Each fan-out's notice follows the hub's answer: both are in before the sync goes off.
  std::size_t sent_notices = 0;
  ASSERT_TRUE(eventually([&] {
    // The count lives outside the lambda because notices() empties the queue on each poll; other
    // kinds, such as the received item, are passed over.
    for (const auto& e : notices()) sent_notices += std::holds_alternative<event::Sent>(e) ? 1 : 0;
    return sent_notices == 2;
  }));

  // Sync off: nothing is sent or noted.
  engine->set_sync(false);
  // The watch is off, so the test calls the sink directly, as a report already under way would.
  fake->sink()->text(SecretString(std::string_view("while off")));
  fake->sink()->oversize(2'000'000);
  // That nothing happens cannot be polled for; the pause gives a wrong send time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hub->sent().size(), 2u);
  EXPECT_TRUE(notices().empty());
}

TEST_F(ClipboardFlows, AnOversizeCopyIsOneNoticeWithTheEligiblePeersTooLarge) {
  make();
  start_backend();
  up(1, A);
  up(2, B);
  stores->policies[B] = ClipPolicy{false, false};
  // One byte over 1 MiB (1,048,576 + 1). Only the length is passed on, so there is no text to send
  // and the event reports the size alone. B may not be sent to, so it is not listed as too large.
  fake->sink()->oversize(1'048'577);
  std::optional<ClipboardEvent> n;
  ASSERT_TRUE(eventually([&] {
    auto e = events->try_recv();
    if (e) n = std::move(*e);
    return n.has_value();
  }));
  const auto& sent = std::get<event::Sent>(*n);
  EXPECT_EQ(sent.len, 1'048'577u);
  EXPECT_TRUE(sent.sent_to.empty());
  EXPECT_EQ(sent.too_large_for, std::vector<std::string>{A});
  EXPECT_TRUE(hub->sent().empty());
}

TEST_F(ClipboardFlows, KeptItemsReachReturningPeersWithinTheKeepTime) {
  runtime->deliver_latest_on_reconnect = true;
  make();
  up(1, A);
  // The list names B although it has no session yet. A gets the item now, and the last argument
  // keeps it for B.
  auto kept = run(engine->send_item(flow_item("keep me", 1), std::vector<std::string>{A, B}, true));
  ASSERT_TRUE(kept);
  // The keep timer must be asleep before the virtual clock moves, otherwise its 60 seconds would
  // be counted from the later time.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(59s);
  up(2, B);  // back at 59 s: gets it once
  up(3, B);
  up(4, C);  // not in `only`
  up(5, A);  // was connected at the send
  // Redelivery runs in the background after the session-up call returns. The total is two: A's
  // copy at the send and B's on its first return, with B's second session adding none.
  ASSERT_TRUE(eventually([&] { return hub->sent().size() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hub->sent()[1], (std::pair<std::string, std::string>{B, "keep me"}));
  EXPECT_EQ(hub->sent().size(), 2u);

  // At 60 s the item is gone, even before its timer runs.
  auto second = run(engine->send_item(flow_item("later", 2), std::nullopt, true));
  ASSERT_TRUE(second);
  // Two timers are now pending: the first item's is due at 60 s, the second's, started at 59 s, at
  // 119 s.
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  clock->advance(1s);  // the first keep's timer fires and leaves the second item alone
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(engine->inner()->kept_mutex);
    return engine->inner()->kept && engine->inner()->kept->item.text.view() == "later";
  }));
  // The clock reaches 60 + 59 = 119 s, the second item's own deadline, so the newcomer below finds
  // nothing to receive.
  clock->advance(59s);
  const auto before = hub->sent().size();
  up(6, std::string(32, 'd'));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hub->sent().size(), before);
  std::lock_guard lock(engine->inner()->kept_mutex);
  EXPECT_FALSE(engine->inner()->kept);
}

TEST_F(ClipboardFlows, SyncOffOrNoDeliverLatestKeepsNothing) {
  make();
  // No session is up in this test: keeping an item depends on the setting and the flag, not on
  // somebody having received it.
  ASSERT_TRUE(run(engine->send_item(flow_item("x", 1), std::nullopt, true)));
  EXPECT_FALSE(engine->inner()->kept);  // deliver-latest is off by default
  runtime->deliver_latest_on_reconnect = true;
  ASSERT_TRUE(run(engine->send_item(flow_item("y", 2), std::nullopt, true)));
  EXPECT_TRUE(engine->inner()->kept);
  engine->set_sync(false);
  EXPECT_FALSE(engine->inner()->kept);
}

TEST_F(ClipboardFlows, IncomingItemsAsATable) {
  make();
  // The session limit of 10 bytes lets the texts in the table through except "eleven byte", which
  // has 11.
  up(1, A, 10);
  struct Case {
    const char* what;
    ClipboardItem item;
    std::optional<DropReason> dropped;  // none: received
  };
  auto tampered = flow_item("tampered", 4);
  tampered.digest[0] ^= 1;
  // The order matters because the engine keeps its state between cases. The first item sets the id
  // that the second repeats and the clock value against which the third, with an hlc of 5, is too
  // old. The last is 900,001 ms ahead of the frozen clock.
  std::vector<Case> cases;
  cases.push_back({"accepted", flow_item("hello", 1), std::nullopt});
  cases.push_back({"duplicate", flow_item("hello", 1), DropReason::Duplicate});
  cases.push_back({"stale", flow_item("older", 2, 5), DropReason::Stale});
  cases.push_back({"too large", flow_item("eleven byte", 3), DropReason::TooLarge});
  cases.push_back({"tampered", std::move(tampered), DropReason::HashMismatch});
  cases.push_back({"drift", flow_item("future", 5, std::uint64_t{1'700'000'900'001} << 16), DropReason::Drift});
  for (auto& c : cases) {
    deliver(1, A, c.item);
    auto n = notices();
    ASSERT_EQ(n.size(), 1u) << c.what;
    if (!c.dropped) {
      const auto& r = std::get<event::Received>(n[0]);
      EXPECT_TRUE(r.applied) << c.what;
      EXPECT_EQ(r.from, A);
      EXPECT_EQ(r.len, 5u);
      EXPECT_EQ(r.id, c.item.id);
      EXPECT_EQ(r.received_at, 1'700'000'000'000);
    } else {
      const auto& d = std::get<event::Dropped>(n[0]);
      EXPECT_EQ(d.reason, *c.dropped) << c.what;
      EXPECT_EQ(d.peer, A);
    }
  }
  EXPECT_EQ(fake->writes(), std::vector<std::string>{"hello"});
  // The hub never answers this send, yet the deliveries above have returned, so the report goes
  // out in the background and has to be waited for. The six cases produce exactly one.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(hub->m);
    return hub->on_session.size() == 1;
  }));
  {
    std::lock_guard lock(hub->m);
    const auto& limit = hub->on_session[0];
    EXPECT_EQ(limit.session, 1u);
    EXPECT_EQ(limit.stream, 0u);
    EXPECT_EQ(limit.code, 6u);
    EXPECT_FALSE(limit.fatal);
    EXPECT_FALSE(limit.close);
    // The hub merely records the close and sends no session-down, so the engine still knows
    // session 1 for the deliveries below.
    EXPECT_EQ(hub->closed, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 2}}));
  }

  // Silent drops: no session-up seen, a stale note on the message.
  deliver(9, A, flow_item("unknown session", 8));
  deliver(1, A, flow_item("stale note", 9), weftline_protocol::stream::Received::Stale);
  EXPECT_TRUE(notices().empty());

  // Refused by policy.
  stores->policies[A] = ClipPolicy{true, false};
  deliver(1, A, flow_item("refused", 10));
  EXPECT_EQ(std::get<event::Dropped>(notices().at(0)).reason, DropReason::Policy);
}

TEST_F(ClipboardFlows, BackendFailureAndRecoveryAreNoticed) {
  make();
  start_backend();
  fake->sink()->failed();
  // Collected across both waits, since each poll empties the queue. Waiting for the failure before
  // reporting the recovery fixes the order of the two.
  std::vector<bool> seen;
  ASSERT_TRUE(eventually([&] {
    for (auto& n : notices())
      if (auto* b = std::get_if<event::BackendStatus>(&n)) seen.push_back(b->failed);
    return !seen.empty();
  }));
  fake->sink()->recovered();
  ASSERT_TRUE(eventually([&] {
    for (auto& n : notices())
      if (auto* b = std::get_if<event::BackendStatus>(&n)) seen.push_back(b->failed);
    return seen.size() == 2;
  }));
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST_F(ClipboardFlows, WithoutASinkAnAcceptedItemIsNotApplied) {
  make(false);
  up(1, A);
  deliver(1, A, flow_item("hello", 1));
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  // The item still counts as received; the flag tells the listener that it did not reach a
  // clipboard.
  EXPECT_FALSE(std::get<event::Received>(n[0]).applied);
}

TEST_F(ClipboardFlows, ALockPoisonedMidReceiveDropsAsStorage) {
  class Throwing final : public ClipboardSink {
   public:
    // apply() runs while the core's lock is held, so the exception poisons the lock. It does not
    // escape from on_hub_event; the item is reported as dropped.
    bool apply(std::string_view) override { throw std::runtime_error("boom"); }
    bool reports_own_writes() const override { return false; }
  };
  make(false, std::make_shared<Throwing>());
  up(1, A);
  deliver(1, A, flow_item("hello", 1));
  EXPECT_EQ(std::get<event::Dropped>(notices().at(0)).reason, DropReason::Storage);
  // This item fails at the lock itself, since the poison is permanent. Sending needs the same lock
  // and returns an error instead of a report.
  deliver(1, A, flow_item("again", 2));
  EXPECT_EQ(std::get<event::Dropped>(notices().at(0)).reason, DropReason::Storage);
  auto sent = run(engine->fan_out(flow_item("x", 3), std::nullopt, false));
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("clipboard mutex poisoned"), std::string::npos);
}

TEST_F(ClipboardFlows, PrivateWritesAreTakenBackByTheirOwnPairingOrTheTimer) {
  const PairingHandle mine{1}, other{2};
  // Refused unless the backend applies, conceals and suppresses its own writes.
  {
    // One capability of the three is false, which is enough for the write to be refused before the
    // clipboard is touched.
    fake = std::make_shared<FakeClipboard>(weftline_clipboard::Capabilities{true, false, true,
                                                                            weftline_clipboard::WatchMode::EventDriven,
                                                                            std::nullopt});
    make();
    EXPECT_FALSE(run(engine->write_private_for_pairing(SecretString(std::string_view("code")), mine)));
    EXPECT_TRUE(fake->writes().empty());
    // This engine is replaced by the next make(), so it is stopped while it can still be reached.
    run(engine->stop());
  }
  fake = std::make_shared<FakeClipboard>();
  make();
  ASSERT_TRUE(run(engine->write_private_for_pairing(SecretString(std::string_view("code")), mine)));
  EXPECT_TRUE(engine->pending_equals(digest_of("code")));
  run(engine->withdraw_private(other));  // another pairing withdraws nothing
  EXPECT_EQ(fake->current(), "code");
  EXPECT_TRUE(engine->pending_equals(digest_of("code")));
  fake->copy("user text");  // the user copied something else meanwhile
  // The pending write is forgotten, but the clipboard is left alone because it no longer holds the
  // engine's text.
  run(engine->withdraw_private(mine));
  EXPECT_EQ(fake->current(), "user text");
  EXPECT_FALSE(engine->pending_equals(digest_of("code")));

  // The timer takes back a write after 60 s; a newer write survives the older timer.
  ASSERT_TRUE(run(engine->write_private_for_pairing(SecretString(std::string_view("one")), mine)));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The first write expires at 60 s, the second, made at 30 s, at 90 s. The steps below stop at 60
  // s, where "two" must survive, and at 90 s, where it must go.
  clock->advance(30s);
  ASSERT_TRUE(run(engine->write_private_for_pairing(SecretString(std::string_view("two")), mine)));
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  clock->advance(30s);  // the first timer finds another seq
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake->current(), "two");
  clock->advance(30s);
  ASSERT_TRUE(eventually([&] { return !fake->current(); }));
  EXPECT_FALSE(engine->pending_equals(digest_of("two")));

  // A pairing that ends withdraws its own write.
  ASSERT_TRUE(run(engine->write_private_for_pairing(SecretString(std::string_view("three")), mine)));
  // Unlike withdraw_private this call is not awaited; the withdrawal runs in the background, so
  // the result is polled.
  engine->pairing_done(mine);
  ASSERT_TRUE(eventually([&] { return !fake->current(); }));
}

TEST_F(ClipboardFlows, AfterStopNothingIsNotedOrWritten) {
  make();
  start_backend();
  up(1, A);
  ASSERT_TRUE(run(engine->write_private_for_pairing(SecretString(std::string_view("code")), PairingHandle{1})));
  run(engine->stop());
  EXPECT_TRUE(fake->stopped());
  EXPECT_FALSE(fake->current());  // the private write was taken back
  // A refused write must leave no pending digest either, or a later copy of that text would be
  // held back.
  EXPECT_FALSE(run(engine->write_private_for_pairing(SecretString(std::string_view("late")), PairingHandle{1})));
  EXPECT_FALSE(engine->pending_equals(digest_of("late")));
  (void)notices();
  engine->dropped(A, DropReason::Policy);
  deliver(1, A, flow_item("hello", 1));
  // Sending still yields a report after the stop; only its notice is missing. The queue was
  // emptied just before, so the last check covers these three calls alone.
  ASSERT_TRUE(run(engine->fan_out(flow_item("x", 2), std::nullopt, false)));
  EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace weftline_core::clipboard
