// Engine start over a real state directory: what it builds, in which order, what it stores,
// and what a failure at each stage leaves behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include "engine_support.hpp"
#include "weftline_clipboard/testing/fake_clipboard.hpp"
#include "weftline_core/clipboard/native.hpp"
#include "weftline_core/db/dbq/meta.hpp"
#include "weftline_log/log.hpp"

namespace weftline_core::test {
namespace {

using engine::EngineError;
using engine::EngineKind;

// The probe opens the file anew because an flock belongs to the open file description: a second
// open conflicts with a lock held elsewhere, even in this same process. There is no O_CREAT, so a
// missing engine.lock counts as not free.
bool lock_is_free(const std::filesystem::path& dir) {
  const int fd = ::open((dir / "engine.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock return at once instead of blocking the test. A lock that is gained
  // here goes away again with the close below.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// An empty optional means that no name is stored. A failed job is not folded into that answer,
// since value() is taken from the result as it comes.
std::optional<std::string> stored_name(engine::OpenedState& local) {
  return local.db->with_db([](db::StateDb& d) { return db::dbq::display_name(d); }).value();
}

class EngineStart : public EngineFixture {};

TEST_F(EngineStart, BuildsInOrderAndRunsTheTasksInOrder) {
  // The insertion order b, a, r, c is deliberately not alphabetical, and r is revoked, so the
  // ensure list checked below can go wrong both in order and in membership.
  add_peer('b');
  add_peer('a');
  add_peer('r', "revoked");
  add_peer('c');
  auto o = options();
  o.discovery = engine::DiscoveryMode::System;
  o.network_watch = engine::NetworkWatch::system();
  // Two backend tasks are why "clipboard backend" stands twice in the expected names.
  fakes->backend_tasks = 2;
  auto e = start(std::move(o));
  ASSERT_TRUE(e) << e.error().message();
  const auto& inner = *e->inner();
  EXPECT_EQ(inner.task_names(),
            (std::vector<std::string>{"hub", "hub events", "transfer events", "clipboard events", "store notes",
                                      "clipboard backend", "clipboard backend", "reconcile", "accept loop",
                                      "relay tick", "mdns results", "network changes"}));
  auto lines = fakes->log->lines();
  const std::vector<std::string> expected_start{"hub start", "transfers start", "recover", "clipboard start",
                                                "discovery start"};
  // This guards the iterator arithmetic below, which reads five entries from the front. Later
  // entries are not part of this comparison.
  ASSERT_GE(lines.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected_start);
  std::vector<std::string> ensures;
  // The prefix "ensure " is 7 characters long, so substr(7) leaves the bare peer id.
  for (auto& l : lines)
    if (l.starts_with("ensure ")) ensures.push_back(l.substr(7));
  // Trusted peers only, in the query's order.
  auto ids = local->db->with_db([](db::StateDb& d) { return db::dbq::trusted_peer_ids(d); });
  ASSERT_TRUE(ids);
  EXPECT_EQ(ensures, *ids);
  // Comparing with the query alone would also pass if the query returned the revoked peer. Four
  // peers were added and one is revoked, so 3 must remain.
  EXPECT_EQ(ensures.size(), 3u);
  // The discovery port is the listener's, and so are the address families it may announce.
  EXPECT_EQ(fakes->discovery_start->port, inner.listen_addr.port());
  EXPECT_TRUE(fakes->discovery_start->serves_v4);
  EXPECT_FALSE(fakes->discovery_start->serves_v6);
  // The port must be the one really bound: the equality check above would also hold if both sides
  // were still 0.
  EXPECT_NE(inner.listen_addr.port(), 0);
  EXPECT_EQ(fakes->discovery_start->peers.size(), 0u);  // no secrets stored for these peers
  // engine.lock is held by the engine now, and the local state no longer holds it.
  EXPECT_FALSE(lock_is_free(dir.path()));
  EXPECT_FALSE(local->lock.held());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "incoming"));
  // The hub must be started with the same identity and profile that the engine reports about
  // itself afterwards.
  EXPECT_EQ(fakes->hub_start->own_peer_id, inner.peer_id);
  EXPECT_EQ(fakes->hub_start->profile, inner.local_info());
}

// Both the task names and the service log are checked for discovery, because a missing pump task
// alone would not show that discovery was never started.
TEST_F(EngineStart, OffAndUnwatchedStartNeitherDiscoveryNorNetworkPump) {
  auto e = start(options());
  ASSERT_TRUE(e);
  auto names = e->inner()->task_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "mdns results"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "network changes"), 0);
  auto lines = fakes->log->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "discovery start"), 0);
  EXPECT_FALSE(e->inner()->discovery_handle());
}

TEST_F(EngineStart, FailedSystemDiscoveryIsLoggedAndTheEngineRunsWithout) {
  // The sink has to exist before start, because the warning is logged while the engine is being
  // built.
  weftline_log::CaptureSink capture;
  fakes->discovery_error = "no multicast";
  auto o = options();
  o.discovery = engine::DiscoveryMode::System;
  auto e = start(std::move(o));
  ASSERT_TRUE(e);
  auto warned = capture.find("LAN discovery is unavailable: no multicast");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, weftline_log::Level::warn);
  EXPECT_EQ(warned[0].target, "weftline_core::engine");
  // Without a running discovery there are no results to pump, so the task must be absent although
  // the options asked for System.
  auto names = e->inner()->task_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "mdns results"), 0);
}

TEST_F(EngineStart, DisplayNameStoredOnceAndThenKept) {
  // 70 bytes after NFC ("e" + combining acute composes): cut to 64 at a character boundary.
  std::string long_name;
  // Each round adds 3 bytes that compose to 2, so 105 raw bytes become 70. Measuring the raw input
  // instead would cut at a different character.
  for (int i = 0; i < 35; ++i) long_name += "e\xCC\x81";
  auto o = options();
  o.display_name = long_name;
  auto e = start(std::move(o));
  ASSERT_TRUE(e);
  // The expected name is 32 characters of 2 bytes each, exactly 64 bytes, so the cut falls between
  // two characters.
  const std::string cut = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "\xC3\xA9";
    return s;
  }();
  // The engine's name in memory and the one in state.db must both be the cut form, or the next
  // start would show a different name.
  EXPECT_EQ(e->inner()->current_display_name(), cut);
  EXPECT_EQ(stored_name(*local), cut);
  // The first engine has to give up the directory before open_local can take engine.lock again.
  block_on(e->shutdown());
  engine.reset();

  open_local();
  auto again = options();
  // A stored name wins over the option: "Other" must have no effect on the second start.
  again.display_name = "Other";
  auto e2 = start(std::move(again));
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->inner()->current_display_name(), cut);
}

// A configured directory is passed on to transfers as it stands, even if it does not exist. The
// default "incoming" directory, which a start without the setting creates, must not appear either.
TEST_F(EngineStart, StoredIncomingSettingIsNotCreated) {
  const auto elsewhere = dir / "kept-elsewhere";
  sql(fmt::format("INSERT INTO meta(key, value) VALUES ('setting.incoming_dir', '{}')", elsewhere.string()));
  auto e = start(options());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  EXPECT_FALSE(std::filesystem::exists(dir / "incoming"));
  EXPECT_EQ(fakes->transfer_start->incoming_dir, elsewhere);
}

// An unreadable setting does not fail the start. The default has to reach both the engine's own
// info and the profile given to the hub, since the two are handed out separately.
TEST_F(EngineStart, MaxClipboardSizeThatIsNotAnIntegerGivesTheDefault) {
  sql("INSERT INTO meta(key, value) VALUES ('setting.max_clipboard_size', 'big')");
  auto e = start(options());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->inner()->local_info().max_clipboard, 262144u);
  EXPECT_EQ(fakes->hub_start->profile.max_clipboard, 262144u);
}

// The kind rules: what each kind takes from the options, logs and requires.
class FakeSeams final : public engine::BrowserSeams {
 public:
  // What the host offers as display name; nullopt stands for a host that has none.
  std::optional<std::string> name;
  // Records the names the engine writes back, in order, so that a test can tell a name taken from
  // the host from one the engine chose.
  std::vector<std::string> stored;
  asio::awaitable<db::StateResult<std::optional<std::string>>> load_display_name() override { co_return name; }
  asio::awaitable<db::StateResult<void>> store_display_name(db::names::Name n) override {
    stored.push_back(n.as_str());
    co_return db::StateResult<void>{};
  }
  std::uint64_t margin_default() override { return 7; }
  std::shared_ptr<transfer::fs::Fs> file_system() override { return files; }
  std::optional<pairing::UsedCodeLedger> pairing_ledger() override { return std::nullopt; }
  Capabilities capabilities() override { return {true, false}; }
  void ask_relay(const std::string&, const std::string&) override {}
  bool keeps_no_relay_token() override { return false; }
  std::shared_ptr<transfer::fs::Fs> files = std::make_shared<transfer::fs::NativeFs>();
};

// Loads nothing and accepts commits without keeping them. The rows below depend on whether a store
// is present, not on what it holds.
class MemorySettings final : public engine::settings::SettingsStore {
 public:
  db::StateResult<engine::settings::Loaded> load() override { return engine::settings::Loaded{}; }
  db::StateResult<void> commit(const engine::settings::CommitList&) override { return {}; }
  asio::awaitable<db::StateResult<void>> commit_async(engine::settings::CommitList) override {
    co_return db::StateResult<void>{};
  }
};


// Each row starts an engine with fresh fakes and its own log capture, compares the log, and then
// checks either the error or the resulting engine. The rows run one after another over the same
// state directory, so each successful one must release it.
TEST_F(EngineStart, KindRules) {
  struct Case {
    const char* what;
    EngineKind kind;
    bool seams;
    bool everything;  // incoming_dir, daemon, settings store, clipboard, System discovery and watch
    // Reaches the engine only through the seams, so it has no effect in a row where seams is
    // false.
    std::optional<std::string> host_name;
    std::string outcome;  // "ok", or the start error's text
    // Expected records of the engine's own log target, each as level, message and the first field
    // only.
    std::vector<std::string> logged;
    // Not looked at in a row whose start fails.
    std::string name;
    bool daemon;
  };
  // One text serves two opposite mistakes: seams given to another kind, and a browser engine
  // started without them.
  const std::string kSeamText = "I/O error: the browser seams belong to the browser engine and to nothing else";
  // The mobile row with seams still expects the key store record, so that record comes before the
  // seams are refused. The browser row without seams does supply a settings store, which leaves
  // the seams as the only possible cause. A host name of 65 bytes is replaced as a whole by
  // "Browser", not cut to fit.
  const std::vector<Case> cases{
      {"native with everything", EngineKind::Native, false, true, {}, "ok", {}, "Desk", true},
      {"native with seams", EngineKind::Native, true, false, {}, kSeamText, {}, "", false},
      {"mobile with everything",
       EngineKind::Mobile,
       false,
       true,
       {},
       "ok",
       {"WARN a mobile engine ignores these start options ignored=[\"incoming_dir\", \"daemon\", \"settings_store\", "
        "\"clipboard\", \"discovery: system\", \"network_watch: system\"]",
        "INFO key store selected store=host"},
       "Desk",
       false},
      {"mobile with nothing",
       EngineKind::Mobile,
       false,
       false,
       {},
       "ok",
       {"INFO key store selected store=host"},
       "Desk",
       false},
      {"mobile with seams",
       EngineKind::Mobile,
       true,
       false,
       {},
       kSeamText,
       {"INFO key store selected store=host"},
       "",
       false},
      {"browser without seams", EngineKind::Browser, false, true, {}, kSeamText, {}, "", false},
      {"browser without a settings store",
       EngineKind::Browser,
       true,
       false,
       "Tab",
       "I/O error: the browser engine needs the settings store of its host",
       {},
       "",
       false},
      {"browser with a host name", EngineKind::Browser, true, true, "Tab", "ok", {}, "Tab", false},
      // The name goes into hello and status records: a byte that is not UTF-8 is replaced.
      {"browser with an ill-formed name", EngineKind::Browser, true, true, "T\xff" "b", "ok", {}, "T\uFFFDb", false},
      {"browser with an empty name", EngineKind::Browser, true, true, "", "ok", {}, "Browser", false},
      {"browser with a 65-byte name",
       EngineKind::Browser,
       true,
       true,
       std::string(65, 'x'),
       "ok",
       {},
       "Browser",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed start leaves the opened state with the caller, and such a row skips the reset at
    // the end of the loop. The next row then goes on with the same state; after a successful row
    // it is opened again.
    if (!local) open_local();
    fakes = std::make_shared<FakeServices>();
    weftline_log::CaptureSink capture;
    auto o = options();
    o.kind = c.kind;
    if (c.everything) {
      o.incoming_dir = dir / "fixed";
      o.daemon = true;
      o.settings_store = std::make_shared<MemorySettings>();
      o.clipboard = std::make_shared<clipboard::NativeBackend>(std::make_shared<weftline_clipboard::testing::FakeClipboard>());
      o.discovery = engine::DiscoveryMode::System;
      o.network_watch = engine::NetworkWatch::system();
    }
    // Stays null in rows without seams and is passed to start like that. The test keeps its own
    // reference to read the stored names afterwards.
    std::shared_ptr<FakeSeams> seams_obj;
    if (c.seams) {
      seams_obj = std::make_shared<FakeSeams>();
      seams_obj->name = c.host_name;
    }
    auto before = fakes->log->lines().size();
    auto e = start(std::move(o), seams_obj);
    std::vector<std::string> logged;
    // Rebuilds a short form of each record: the line up to its first space is the level, then come
    // the message and the first field, as in "INFO key store selected store=host".
    for (auto& r : capture.records())
      if (r.target == "weftline_core::engine")
        logged.push_back(r.line.substr(0, r.line.find(' ')) + " " + r.message +
                         (r.fields.empty() ? "" : " " + r.fields[0].first + "=" + r.fields[0].second));
    // Compared before the outcome is looked at, so that failing rows have their log checked too.
    EXPECT_EQ(logged, c.logged);
    if (c.outcome != "ok") {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().message(), c.outcome);
      EXPECT_EQ(fakes->log->lines().size(), before) << "nothing built";
      continue;
    }
    ASSERT_TRUE(e) << e.error().message();
    const auto& inner = *e->inner();
    EXPECT_EQ(inner.current_display_name(), c.name);
    EXPECT_EQ(inner.daemon, c.daemon);
    const bool mobile = c.kind == EngineKind::Mobile;
    const bool native = c.kind == EngineKind::Native;
    auto names = inner.task_names();
    // A browser engine honours System discovery and the network watch just as a native one does;
    // only mobile drops them.
    EXPECT_EQ(std::count(names.begin(), names.end(), "mdns results"), c.everything && !mobile ? 1 : 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "network changes"), c.everything && !mobile ? 1 : 0);
    EXPECT_EQ(fakes->clipboard_start->backend != nullptr, c.everything && native);
    // The fixed directory counts for the native kind alone. Mobile and browser rows fall back to
    // "incoming" even when the option is set.
    EXPECT_EQ(fakes->transfer_start->incoming_dir, c.everything && native ? dir / "fixed" : dir / "incoming");
    EXPECT_EQ(fakes->transfer_start->outgoing_dir.has_value(), mobile);
    EXPECT_EQ(fakes->transfer_start->mobile_or_browser, !native);
    if (c.kind == EngineKind::Browser) {
      // Only the fallback name is written back. "Tab" came from the host and is not stored again,
      // and neither is the name whose bad byte was replaced.
      EXPECT_EQ(seams_obj->stored,
                c.name == "Browser" ? std::vector<std::string>{"Browser"} : std::vector<std::string>{});
      EXPECT_FALSE(inner.resume_supported);
      EXPECT_FALSE(inner.settings->entry(engine::settings::kIncomingDirId));
    }
    // Shutdown, engine and local state go in this order so that the next row can open the
    // directory again.
    block_on(e->shutdown());
    engine.reset();
    local.reset();
  }
}

TEST_F(EngineStart, RunsTheSessionHubOverItsStateDbUntilShutdown) {
  add_peer('a');
  auto o = options();
  o.services = nullptr;  // the real hub, stand-ins for the rest
  auto e = start(std::move(o));
  ASSERT_TRUE(e) << e.error().message();
  // The handle is kept beyond the engine's life: the end of the test uses it to see that the hub
  // has stopped.
  auto handle = e->inner()->hub->handle();
  ASSERT_TRUE(handle);
  // The hub reads trust from the engine's state.db.
  {
    // The inner scope destroys the attempt before the next request is made to the hub.
    auto attempt = block_on(handle->begin_attempt(peer_id('a')));
    ASSERT_TRUE(attempt) << int(attempt.error().code);
    // The ticket's key must carry the letter given to add_peer, which ties it to the stored row of
    // this peer.
    EXPECT_EQ(attempt->ticket().remote_static[31], 'a');
  }
  // Peer z was never added, so the hub must refuse it by itself, with the code for a missing
  // trust.
  auto unknown = block_on(handle->begin_attempt(peer_id('z')));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, session::hub::kNotTrusted);
  // A changed profile is taken while it runs; shutdown then ends it.
  e->inner()->hub->set_info(e->inner()->local_info());
  block_on(e->shutdown());
  engine.reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls until the hub no longer takes commands, for at most 20 s of real time. The check after
  // the loop tells a stopped hub from a wait that ran out.
  while (handle->queue(session::hub::cmd::Resync{peer_id('a')}) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(handle->queue(session::hub::cmd::Resync{peer_id('a')}));
}

TEST_F(EngineStart, TakenPortUnwindsAndLeavesTheLockWithTheCaller) {
  // Port 0 lets the system pick a free port. The blocker stays alive to the end of the test, so
  // the engine's own bind on that address has to fail.
  auto blocker = weftline_transport::quic::QuicListener::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(blocker);
  const auto taken = blocker->local_addr().value();
  add_peer('a');
  auto o = options();
  o.listen = taken;
  o.services = nullptr;  // the stand-ins
  auto e = start(std::move(o));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), EngineError::Kind::Transport);
  // The caller must be able to tell that a busy port says nothing about the state directory, so no
  // recovery of the state is suggested.
  EXPECT_EQ(e.error().recovery(), engine::Recovery::NotAboutState);
  // The lock stays with the caller's state until it is dropped.
  EXPECT_TRUE(local->lock.held());
  EXPECT_FALSE(lock_is_free(dir.path()));
  local.reset();
  EXPECT_TRUE(lock_is_free(dir.path()));
}

TEST_F(EngineStart, FailureAfterTheListenerReleasesThePortAndStopsTheHub) {
  // The relay error strikes when the listener and the hub already exist, so this failure has
  // something to undo.
  fakes->relay_error = "bad extra root";
  auto o = options();
  auto e = start(std::move(o));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), EngineError::Kind::Relay);
  EXPECT_EQ(e.error().message(), "bad extra root");
  // Waits for the entry instead of reading the log once, so the check does not rely on the stop
  // being logged by the time start returns.
  EXPECT_TRUE(fakes->log->wait_for("hub stop"));
  EXPECT_TRUE(local->lock.held());
}

TEST_F(EngineStart, ListenerPortIsFreeRightAfterAFailedStart) {
  // Find a free port, then fail the start after the listener was bound on it.
  auto probe = weftline_transport::quic::QuicListener::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(probe);
  const auto addr = probe->local_addr().value();
  // The probe only finds a port number; it must let go of it, or the engine would fail at its bind
  // and never reach the relay error.
  block_on(probe->close());
  fakes->relay_error = "bad extra root";
  auto o = options();
  o.listen = addr;
  ASSERT_FALSE(start(std::move(o)));
  // The released listener closes its socket at once.
  bool bound = false;
  // Binding again is the proof that the port is free. Up to 200 tries with 5 ms between them allow
  // about one second for the socket to close.
  for (int i = 0; i < 200 && !bound; ++i) {
    auto again = weftline_transport::quic::QuicListener::bind(rt.executor(), addr);
    if (again) {
      bound = true;
      block_on(again->close());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(bound);
}

TEST_F(EngineStart, TransferRecoveryFailures) {
  // An I/O failure during recovery stays a transfer error and keeps its text.
  fakes->recover_error = seams::TransferError::io_other("part file unreadable");
  auto e = start(options());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), EngineError::Kind::Transfer);
  EXPECT_EQ(e.error().message(), "I/O error: part file unreadable");

  fakes = std::make_shared<FakeServices>();
  // A state error that arrives wrapped in a transfer error must come out as a state error, so that
  // the caller still gets the advice for damaged state. The opened state is reused here, because
  // the first failed start left it in place.
  fakes->recover_error = seams::TransferError::state(error::StateError::damaged());
  auto e2 = start(options());
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().kind(), EngineError::Kind::State);
  EXPECT_EQ(e2.error().recovery(), engine::Recovery::StateDamaged);
}

TEST_F(EngineStart, FailureAtTheDialStepReturnsAfterACompleteShutdown) {
  add_peer('a');
  // Renaming the table when the clipboard backend starts lets the earlier steps succeed and makes
  // the later read of the peers fail, at a point where the tasks are already running.
  fakes->on_start_backend = [this] { sql("ALTER TABLE peers RENAME TO gone"); };
  auto e = start(options());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), EngineError::Kind::State);
  // Read once and without waiting: every task must have ended before start returns its error.
  auto lines = fakes->log->lines();
  for (const char* end :
       {"hub ended", "reconcile ended", "accept loop ended", "relay tick ended", "backend 0 ended", "relay shutdown"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), end), lines.end()) << end;
  }
  // Unlike the earlier failures, this one does not hand the lock back: it is free although the
  // local state still exists.
  EXPECT_TRUE(lock_is_free(dir.path()));
  // state.db is closed: a job on it fails.
  auto after = local->db->with_db([](db::StateDb& d) { return db::dbq::display_name(d); });
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace weftline_core::test
