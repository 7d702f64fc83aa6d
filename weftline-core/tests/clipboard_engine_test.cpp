/*
 * Checks the clipboard engine's bookkeeping through its public calls and, where those expose no
 * value, through the mutex-guarded state behind inner(). The fixture builds an engine from stubs:
 * a hub that answers 10, a store that allows both directions, a frozen clock and an in-memory
 * clipboard. Tests feed in sessions, settings or items and read back peers, stored state or
 * notices. Both executors given to the engine belong to one single-thread pool, so a test that
 * looks at posted work joins the pool first.
 */
#include "weftline_core/clipboard/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "clipboard/digest.hpp"
#include "weftline_clipboard/testing/fake_clipboard.hpp"
#include "weftline_core/clipboard/native.hpp"

namespace weftline_core::clipboard {
namespace {

using weftline_clipboard::testing::FakeClipboard;

class NoHub final : public ClipboardHub {
 public:
  boost::asio::awaitable<std::uint8_t> send(std::string, weftline_protocol::message::Message) override { co_return 10; }
  boost::asio::awaitable<std::uint8_t> send_on_session(std::uint64_t, std::uint32_t, weftline_protocol::message::Message,
                                                       bool) override {
    co_return 10;
  }
  void close_session(std::uint64_t, std::uint32_t) override {}
};

class EngineStores final : public ClockStore, public PolicySource {
 public:
  std::expected<std::uint64_t, StateError> load() override { return 0; }
  std::expected<void, StateError> save(std::uint64_t) override { return {}; }
  std::expected<ClipPolicy, StateError> policy(std::string_view) override { return ClipPolicy{true, true}; }
};

// The frozen millisecond value is the same one the test item's hlc is built from, so that item is
// not ahead of local time.
class EngineClock final : public transfer::model::Clock {
 public:
  std::int64_t now_ms() const override { return 1'700'000'000'000; }
};

EffectiveLimits engine_limits(std::uint64_t clip, bool allowed) {
  EffectiveLimits l;
  l.clipboard_limit = clip;
  l.clipboard = allowed;
  return l;
}

struct ClipboardEngineFixture : ::testing::Test {
  boost::asio::thread_pool pool{1};
  std::shared_ptr<FakeClipboard> fake = std::make_shared<FakeClipboard>();
  std::shared_ptr<ClipboardRuntime> runtime = std::make_shared<ClipboardRuntime>();

  // The caller keeps the receiver along with the engine, because notices are read from it and
  // closing it is itself a tested case. The same stores object serves as clock store and policy
  // source.
  std::pair<ClipboardEngine, weftline_async::Receiver<ClipboardEvent>> make(bool with_backend = true) {
    auto stores = std::make_shared<EngineStores>();
    auto core = ClipboardCore::with_capacity(std::string(32, 'o'), stores, stores, std::make_shared<EngineClock>(), 8);
    return ClipboardEngine::start_with(std::make_shared<NoHub>(), std::move(*core), nullptr,
                                       with_backend ? std::make_shared<NativeBackend>(fake) : nullptr, runtime,
                                       pool.get_executor(), std::make_shared<weftline_async::VirtualClock>(),
                                       pool.get_executor());
  }
};

TEST_F(ClipboardEngineFixture, ConnectedGroupsSessionsByPeer) {
  auto [engine, events] = make();
  const std::string a(32, 'a'), b(32, 'b');
  // Peer b ends up with three sessions. The merged limits take the smallest size, min(2000, 1000,
  // 3000) = 1000, and allow the clipboard only if each session does, so session 4 turns it off.
  // Peer a comes first although it connected later: the list is ordered by id.
  engine.session_up(1, b, engine_limits(2000, true));
  engine.session_up(2, b, engine_limits(1000, true));
  engine.session_up(3, a, engine_limits(500, false));
  engine.session_up(4, b, engine_limits(3000, false));
  auto peers = engine.connected();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].peer_id, a);
  EXPECT_EQ(peers[1].peer_id, b);
  EXPECT_EQ(peers[1].limits.clipboard_limit, 1000u);
  EXPECT_FALSE(peers[1].limits.clipboard);
  engine.session_down(2);
  engine.session_down(4);
  // With sessions 2 and 4 gone, b has only session 1 left, so the merged limits are recomputed
  // from it and rise again to 2000 and allowed.
  EXPECT_EQ(engine.connected()[1].limits, engine_limits(2000, true));
  engine.session_down(99);  // unknown: nothing happens
  EXPECT_EQ(engine.connected().size(), 2u);
}

TEST_F(ClipboardEngineFixture, SetSyncSwitchesWatchingAndDropsTheKeptItem) {
  auto [engine, events] = make();
  fake->start(nullptr, true);
  // A value set beforehand shows that switching sync changes its own setting and leaves the size
  // limit as it was.
  runtime->max_clipboard_size = 5000;
  {
    std::lock_guard lock(engine.inner()->kept_mutex);
    engine.inner()->kept = KeptItem{ClipboardItem{SecretString(std::string_view("k")), {}, 1, digest_of("k")}, {}, {}, {}, 1};
  }
  engine.inner()->lock.if_sound([](ClipboardCore& c) { c.applied_digest = digest_of("applied"); });
  engine.set_sync(false);
  // Stopping the watch is posted to the pool, so join() has to come before the watching() check. A
  // joined pool runs nothing further, which is why this comes after the last engine call.
  pool.join();
  EXPECT_FALSE(runtime->clipboard_sync);
  EXPECT_FALSE(fake->watching());
  EXPECT_EQ(runtime->max_clipboard_size, 5000u);
  EXPECT_FALSE(engine.inner()->kept);
  // Starts as false so that the test also fails if the callback is not run.
  bool forgotten = false;
  engine.inner()->lock.if_sound([&](ClipboardCore& c) { forgotten = !c.applied_digest; });
  EXPECT_TRUE(forgotten);
}

TEST_F(ClipboardEngineFixture, SinkFollowsTheBackend) {
  auto [with, e1] = make(true);
  // No sink was passed to start_with, so this one comes from the backend. It does not report its
  // own writes, which means an applied text needs no echo check here.
  ASSERT_TRUE(with.inner()->sink);
  EXPECT_FALSE(with.inner()->sink->reports_own_writes());
  auto [without, e2] = make(false);
  EXPECT_FALSE(without.inner()->sink);
  without.set_sync(true);  // without a backend only the setting changes
  pool.join();
  EXPECT_TRUE(runtime->clipboard_sync);
}

TEST_F(ClipboardEngineFixture, QueriesAndDropNotices) {
  auto [engine, events] = make();
  EXPECT_FALSE(engine.pending_equals(digest_of("x")));
  {
    std::lock_guard lock(engine.inner()->private_mutex);
    // Setting the pending write directly, under its mutex, tests the digest comparison without a
    // clipboard write or a timer.
    engine.inner()->private_write = PrivateWrite{digest_of("x"), {}, 1};
  }
  EXPECT_TRUE(engine.pending_equals(digest_of("x")));
  EXPECT_FALSE(engine.pending_equals(digest_of("y")));

  EXPECT_FALSE(engine.get());
  // The hlc holds the wall-clock milliseconds above its low 16 bits, hence the shift.
  ClipboardItem item{SecretString(std::string_view("hi")), {}, std::uint64_t{1'700'000'000'000} << 16, digest_of("hi")};
  ASSERT_EQ(receive_locked(engine.inner()->lock, *runtime, nullptr, std::string(32, 'a'), item, 100)->outcome,
            ReceiveOutcome::Accepted);
  auto last = engine.get();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text.view(), "hi");

  engine.dropped(std::string(32, 'a'), DropReason::Storage);
  // try_recv does not wait, so the notice must already be queued when dropped() returns.
  auto notice = events.try_recv();
  ASSERT_TRUE(notice);
  const auto* d = std::get_if<event::Dropped>(&*notice);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->reason, DropReason::Storage);
  EXPECT_EQ(name(d->reason), "Storage");
  events.close();  // the receiver is gone: notices are lost quietly
  engine.dropped(std::string(32, 'a'), DropReason::Policy);
}

}  // namespace
}  // namespace weftline_core::clipboard
