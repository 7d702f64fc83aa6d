// The embedded engine's road: start-up configuration, default name, start and serving.
#include "weftline_core/embed/embed.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>

#include "db_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/keystore/file_key_store.hpp"

namespace weftline_core::test {
namespace {

using Env = std::map<std::string, std::string>;

// The map moves into the returned callable, so the lookup stays valid after the argument is gone.
// A missing name gives nullopt, while a name set to "" gives an empty string; the display-name
// cases depend on that difference.
state::EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Flattens either result into one string, so a single comparison covers every field. An error
// becomes the numeric kind and the message, as in "2 HOME is not set", so renumbering the kinds
// changes these expectations. Success lists the store, then its flags in fixed order.
std::string outcome(const std::expected<config::StartupConfig, engine::EngineError>& r) {
  if (!r) return std::to_string(static_cast<int>(r.error().kind())) + " " + r.error().message();
  return std::string(r->key_store == config::KeyStoreKind::Os ? "os" : "file") +
         (r->key_store_explicit ? " named" : "") + (r->discovery ? " discovery" : "") +
         (r->clipboard ? " clipboard" : "");
}

TEST(LoadStartup, Cases) {
  TempDir home;
  const auto dir = home / ".local/share/quillmar";
  std::filesystem::create_directories(dir);
  EXPECT_EQ(outcome(embed::load_startup(lookup({}))), "2 HOME is not set");
  // A relative HOME gets the same error as a missing one.
  EXPECT_EQ(outcome(embed::load_startup(lookup({{"HOME", "relative"}}))), "2 HOME is not set");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 0) << "nothing touched";
  EXPECT_EQ(outcome(embed::load_startup(lookup({{"HOME", home.path()}}))), "os discovery clipboard");
  EXPECT_EQ(outcome(embed::load_startup(lookup({{"HOME", home.path()}, {"QUILLMAR_KEY_STORE", "file"}}))),
            "file named discovery clipboard");
  // The byte 0xFF can't occur in valid UTF-8. The value is rejected with an error of kind 0, not
  // replaced by the default store.
  EXPECT_EQ(outcome(embed::load_startup(lookup({{"HOME", home.path()}, {"QUILLMAR_KEY_STORE", "f\xFFle"}}))),
            "0 I/O error: key store must be `os` or `file`");
  // The file turns off discovery only; clipboard, which it doesn't mention, stays on.
  write_file(dir / "config.toml", "discovery = false\n");
  EXPECT_EQ(outcome(embed::load_startup(lookup({{"HOME", home.path()}}))), "os clipboard");
  // An integer where a boolean belongs fails the whole load instead of falling back to the
  // default.
  write_file(dir / "config.toml", "discovery = 3\n");
  auto bad = embed::load_startup(lookup({{"HOME", home.path()}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), engine::EngineError::Kind::Config);
  EXPECT_EQ(bad.error().recovery(), engine::Recovery::NotAboutState);
}

TEST(DefaultDisplayName, FirstSourceThatApplies) {
  TempDir d;
  struct Case {
    const char* what;
    std::optional<std::string> file;
    Env env;
    std::string name;
  };
  // Longer than the limit: of these 100 bytes the expected name keeps the first 64.
  std::string long_name(100, 'h');
  // Each row removes or spoils a higher source to reach the next: the hostname file, then
  // COMPUTERNAME, then HOSTNAME, then the fixed name. Only the file's content is trimmed, and only
  // there does blank count as absent.
  const std::vector<Case> cases{
      {"trimmed hostname", " \u00a0desk-1\n", {{"COMPUTERNAME", "pc"}}, "desk-1"},
      {"blank hostname file", "\n\n", {{"COMPUTERNAME", "pc"}, {"HOSTNAME", "h"}}, "pc"},
      {"empty COMPUTERNAME is taken", std::nullopt, {{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, ""},
      {"untrimmed HOSTNAME", std::nullopt, {{"HOSTNAME", " h "}}, " h "},
      {"nothing", std::nullopt, {}, "quillmar"},
      {"a 100-byte hostname", long_name, {}, std::string(64, 'h')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = d / "hostname";
    // Clears the previous row's file, so a row with nullopt really runs without one.
    std::filesystem::remove(file);
    if (c.file) write_file(file, *c.file);
    embed::NameSources sources{file, lookup(c.env)};
    EXPECT_EQ(embed::default_display_name(sources), c.name);
  }
}

class EmbedStart : public ::testing::Test {
 protected:
  engine::StartOptions options() {
    // Port 0 lets the system pick a free port, so two starts in one test can't collide on the
    // address.
    auto o = embed::start_options(dir.path(), std::make_shared<keystore::FileKeyStore>(dir / "keys.cbor"),
                                  std::string(embed::kDesktopSoftware), false, nullptr,
                                  {boost::asio::ip::make_address("127.0.0.1"), 0});
    o.blocking_pool = rt.blocking_executor();
    return o;
  }
  std::expected<engine::Engine, engine::EngineError> start(engine::StartOptions o) {
    return weftline_async::block_on(rt.executor(), embed::Engine::start(std::move(o)));
  }
  // Probes with a fresh open, because flock locks belong to the open file description and so
  // conflict even within one process. LOCK_NB makes a held lock fail at once instead of hanging.
  // Without O_CREAT, a missing lock file counts as not free. Closing the descriptor gives up the
  // probe's own lock.
  bool lock_is_free() {
    const int fd = ::open((dir / "engine.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  weftline_async::Runtime rt{weftline_async::Runtime::Options{.workers = 2}};
  TempDir dir;
};

TEST_F(EmbedStart, DesktopOptionsAndASecondStartIsLocked) {
  auto o = options();
  EXPECT_EQ(o.platform, 1);
  EXPECT_EQ(o.discovery, engine::DiscoveryMode::Off);
  EXPECT_EQ(o.network_watch.kind, engine::NetworkWatch::Kind::SystemUnwatched);
  EXPECT_FALSE(o.daemon);
  auto first = start(std::move(o));
  ASSERT_TRUE(first) << first.error().message();
  // Same directory while the first engine still runs, so this start meets the held lock.
  auto second = start(options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().recovery(), engine::Recovery::Locked);
  EXPECT_EQ(second.error().step(), 2);
  // The first engine is unaffected; it serves engine.sock until stopped.
  ipc::endpoint::Endpoint ep{dir.path(), dir / "engine.sock"};
  auto server = embed::Engine::serve_ipc(*first, ep);
  ASSERT_TRUE(server);
  EXPECT_TRUE(std::filesystem::exists(ep.socket));
  std::filesystem::remove(ep.socket);  // removed by someone else: stopping still completes
  // Serving stops before the engine shuts down, and the lock is probed only after both have
  // completed.
  weftline_async::block_on(rt.executor(), embed::Engine::stop_ipc(std::move(*server)));
  weftline_async::block_on(rt.executor(), first->shutdown());
  EXPECT_TRUE(lock_is_free());
}

TEST_F(EmbedStart, FailedLaunchClosesTheDatabaseAndFreesTheLock) {
  auto blocker =
      weftline_transport::quic::QuicListener::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(blocker);
  auto o = options();
  // The blocker already holds this port and lives to the end of the test, so the engine's own bind
  // must fail. The later start succeeds because it goes back to port 0.
  o.listen = blocker->local_addr().value();
  auto failed = start(std::move(o));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), engine::EngineError::Kind::Transport);
  EXPECT_TRUE(lock_is_free());
  // state.db was closed: a fresh open of the directory succeeds at once.
  auto again = start(options());
  ASSERT_TRUE(again) << again.error().message();
  weftline_async::block_on(rt.executor(), again->shutdown());
}

// The open is one job on the blocking pool; a job that never runs (its pool went first) fails
// the start with the state error "blocking task failed" and no step, and leaves nothing behind
// that keeps the next start out.
TEST_F(EmbedStart, AnOpenJobThatNeverRunsIsABlockingTaskFailure) {
  using Started = std::optional<std::expected<engine::Engine, engine::EngineError>>;
  boost::asio::io_context here;                             // runs the start on this thread
  auto pool = std::make_unique<boost::asio::io_context>();  // never run
  auto o = options();
  // Replaces the runtime's pool with one that queues the job but never executes it.
  o.blocking_pool = pool->get_executor();
  Started started;
  // The lambda captures nothing: its parameters are kept in the coroutine frame, which outlives
  // the temporary lambda. The result is written through a reference, so started must outlive the
  // coroutine.
  auto starting = [](engine::StartOptions given, Started& out) -> boost::asio::awaitable<void> {
    auto start = embed::Engine::start(std::move(given));
    out.emplace(co_await std::move(start));
  }(std::move(o), started);
  boost::asio::co_spawn(here, std::move(starting), boost::asio::detached);
  // The start hands its open job to the pool before it first waits.
  here.poll();
  // Still empty means the start is suspended, waiting for its job, and hasn't failed early.
  ASSERT_FALSE(started);
  // Destroying an io_context destroys its queued handlers without calling them, which is what
  // wakes the waiting start.
  pool.reset();  // drops the job unrun
  here.run();
  // Two layers: the optional shows that the coroutine finished, the expected inside it that the
  // start failed.
  ASSERT_TRUE(started && !*started);
  const auto& error = started->error();
  EXPECT_EQ(error.kind(), engine::EngineError::Kind::State);
  ASSERT_NE(error.state_error(), nullptr);
  EXPECT_EQ(error.state_error()->message(), "I/O error: blocking task failed");
  EXPECT_EQ(error.step(), engine::kNoStep);
  // Uses the same directory with the working pool, so success shows that the failed start kept no
  // lock.
  auto again = start(options());
  ASSERT_TRUE(again) << again.error().message();
  weftline_async::block_on(rt.executor(), again->shutdown());
}

}  // namespace
}  // namespace weftline_core::test
