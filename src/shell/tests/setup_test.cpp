/*
 * Runs the shell's setup against fakes and checks the order of its steps, the parameters given to
 * the bridge host and whether the window is shown. The fake shell, the fake tray and the two hooks
 * write into one call list, so a single comparison covers the order across all of them. The host
 * hook starts nothing: it keeps the parameters and context, and a test can then report a state
 * through the sink as the host would.
 */
#include "quillmar_desktop/shell/setup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>

#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "quillmar_desktop/transfer_ui/staging.hpp"
#include "weftline_async/runtime.hpp"

namespace {

using namespace quillmar_desktop;
namespace bridge = engine_bridge;
using namespace std::chrono_literals;

struct FakeShell final : ShellPort {
  std::vector<std::string> calls;
  bool emit(std::string_view event, std::string) override {
    calls.push_back("emit " + std::string(event));
    return true;
  }
  void show_main_window() override { calls.push_back("show"); }
  void hide_main_window() override { calls.push_back("hide"); }
  bool main_window_focused() const override { return false; }
  void request_exit() override { calls.push_back("exit"); }
  void pick_files(std::function<void(std::vector<std::filesystem::path>)>) override {}
  void pick_folder(std::function<void(std::optional<std::filesystem::path>)>) override {}
  std::optional<std::filesystem::path> data_dir() const override { return std::filesystem::path("/data/dir"); }
};

// A tray whose installation succeeds or fails as told. It writes through a plain pointer into the
// shell's call list, so the FakeShell must outlive it.
struct FakeTray final : TrayState {
  bool works;
  std::vector<std::string>* calls;
  FakeTray(bool w, std::vector<std::string>* c) : works(w), calls(c) {}
  bool install(std::weak_ptr<const App>) override {
    calls->push_back("tray install");
    // The base class's flag and the return value have to agree, since code may ask either whether
    // there is a tray.
    exists_.store(works);
    return works;
  }
  void set_snapshot(const bridge::model::EngineSnapshot&) override {}
  void rebuild_menu() override {}
  void force_rebuild() override {}
  void set_send_view(send_flow::SendTrayView) override {}
};

// Records where the first running snapshot's offer step ran.
struct FakeNotice final : UpdateNotice {
  explicit FakeNotice(boost::asio::any_io_executor p) : pool(std::move(p)) {}
  void on_engine_running(std::size_t peers) override {
    std::lock_guard lock(mutex);
    // target gives null unless the wrapped executor is a thread pool's, and running_in_this_thread
    // is true just on that pool's own threads. A call made directly on the test's thread is
    // therefore recorded as false.
    const auto* on = pool.target<boost::asio::thread_pool::executor_type>();
    seen = std::pair{peers, on && on->running_in_this_thread()};
    ran.notify_all();
  }
  update_notice::StateResult get() override { return std::unexpected(update_notice::NoticeError::Storage); }
  update_notice::StateResult set_enabled(bool) override { return get(); }
  update_notice::StateResult check_now() override { return get(); }
  update_notice::StateResult dismiss(update_notice::DismissKind) override { return get(); }
  update_notice::StateResult offer_shown() override { return get(); }
  bool after_device_reset() override { return false; }

  // The peer count and whether it ran on the blocking pool, once it ran.
  std::optional<std::pair<std::size_t, bool>> wait() {
    std::unique_lock lock(mutex);
    // The predicate covers a call that came before the wait began. After thirty seconds without
    // one the result is empty, and the test fails instead of hanging.
    ran.wait_for(lock, 30s, [&] { return seen.has_value(); });
    return seen;
  }
  boost::asio::any_io_executor pool;
  std::mutex mutex;
  std::condition_variable ran;
  std::optional<std::pair<std::size_t, bool>> seen;
};

weftline_async::Runtime& runtime() {
  // Shared by the tests and destroyed at program exit, so it outlives the App each of them builds.
  static weftline_async::Runtime rt;
  return rt;
}

// What one setup run leaves behind. The app is declared last and so released first, before the
// shell whose list the fake tray points into.
struct Run {
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::optional<bridge::host::HostParams> host;
  std::optional<bridge::BridgeContext> ctx;
  std::shared_ptr<App> app;
};

// tray_works has three states: empty means the services contain no tray, false a tray that fails
// to install, true one that works.
Run run_setup(std::vector<std::string> args, std::optional<bool> tray_works,
              std::shared_ptr<UpdateNotice> notice = nullptr) {
  Run r;
  shell::SetupHooks hooks;
  hooks.services = [&](std::shared_ptr<ShellPort>, std::optional<std::filesystem::path> dir, const App*) {
    r.shell->calls.push_back("services " + dir.value_or("none").string());
    Services s;
    // The list belongs to a FakeShell on the heap, so this pointer stays valid when the Run is
    // returned.
    if (tray_works) s.tray = std::make_shared<FakeTray>(*tray_works, &r.shell->calls);
    s.notice = notice;
    return s;
  };
  // The receiver is not kept, so no request sent through the bridge is answered in these tests.
  hooks.start_host = [&](bridge::host::HostParams p, bridge::BridgeContext ctx,
                         weftline_async::Receiver<bridge::BridgeRequest>, bridge::host::HostRuntime rt_) {
    r.shell->calls.push_back("host");
    EXPECT_TRUE(ctx.snapshot && ctx.log && ctx.sink);
    EXPECT_TRUE(rt_.executor && rt_.blocking_pool && rt_.clock && rt_.open_clipboard_backend);
    r.host = std::move(p);
    r.ctx = std::move(ctx);
  };
  r.app = shell::setup(r.shell, runtime(), args, hooks);
  return r;
}

TEST(Setup, RunsInOrderAndStartsTheHostWithTheDesktopsParameters) {
  auto r = run_setup({"quillmar-desktop"}, true);
  // The tray is installed before the window is shown because its result decides whether a start at
  // login may stay hidden. The host comes last, after the parts it reports to.
  EXPECT_EQ(r.shell->calls, (std::vector<std::string>{"services /data/dir", "tray install", "show", "host"}));
  ASSERT_TRUE(r.host);
  EXPECT_EQ(r.host->client_name, "weftline-desktop/0.8.6");
  EXPECT_EQ(r.host->probe_window, 10s);
  EXPECT_EQ(r.host->reconnect_base, 1s);
  EXPECT_TRUE(r.host->open_clipboard);
  ::setenv("QUILLMAR_SETUP_TEST", "seen", 1);
  // The variable was set after setup returned, so the lookup reads the environment at the time of
  // the call, not from an earlier copy.
  EXPECT_EQ(r.host->env("QUILLMAR_SETUP_TEST"), "seen");
  EXPECT_EQ(r.host->env("QUILLMAR_SETUP_TEST_UNSET"), std::nullopt);
  ASSERT_TRUE(r.app->bridge && r.app->staging && r.app->tray);
  EXPECT_EQ(r.app->staging->next_id(), 1u);
  EXPECT_EQ(r.app->shell, r.shell);
}

TEST(Setup, AStartAtLoginStaysHiddenOnlyWhenTheTrayWorks) {
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> tray;
    bool shown;
  };
  // Staying hidden takes both the flag and a working tray; otherwise the user would have no way to
  // reach the window. In the last case the flag stands in the program path's place and does not
  // count.
  const std::vector<Case> cases{
      {{"q", "--autostart"}, true, false},
      {{"q", "--x", "--autostart"}, true, false},
      {{"q", "--autostart"}, false, true},
      {{"q", "--autostart"}, std::nullopt, true},
      {{"q"}, false, true},
      {{"--autostart"}, true, true},
  };
  for (const auto& c : cases) {
    auto r = run_setup(c.args, c.tray);
    const bool shown = std::ranges::find(r.shell->calls, "show") != r.shell->calls.end();
    EXPECT_EQ(shown, c.shown) << c.args.back() << " tray " << c.tray.value_or(false);
  }
}

// The offer step saves update-notice.json, so the bridge's report hands it to the blocking pool
// instead of running it on the caller's thread.
TEST(Setup, TheFirstRunningSnapshotReachesTheUpdateNoticeOnTheBlockingPool) {
  // The fake gets the same pool the runtime gives setup, since it compares its thread with that
  // pool.
  auto notice = std::make_shared<FakeNotice>(runtime().blocking_executor());
  auto r = run_setup({"quillmar-desktop"}, true, notice);
  ASSERT_TRUE(r.ctx);
  bridge::model::EngineSnapshot running;
  running.phase = bridge::model::Phase::Running;
  // Two default peers make the count recognisable: the notice must report 2.
  running.peers.resize(2);
  r.ctx->sink->state(running);
  auto seen = notice->wait();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, 2u);
  EXPECT_TRUE(seen->second);
}

}  // namespace
