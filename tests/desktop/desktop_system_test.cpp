// The real desktop program under Xvfb, each test with its own display, bus and HOME.
#include <netinet/in.h>
#include <sys/inotify.h>

#include <atomic>
#include <regex>

#include "desktop_harness.hpp"
#include "quillmar_desktop/context/context.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"

namespace {

using namespace desktop_test;

const std::string kCsp{quillmar_desktop::context::content_security_policy};
const std::string kVersionLine = "quillmar-desktop 0.8.6 (engine 0.8.6)\n";

// The display name as a client of the engine's own socket reads it.
std::optional<std::string> engine_display_name(const fs::path& socket) {
  namespace client = weftline_core::ipc::client;
  weftline_async::Runtime rt{weftline_async::Runtime::Options{1, 1}};
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  auto stream = weftline_core::ipc::endpoint::unix::connect(socket.string(), rt.executor());
  if (!stream) return std::nullopt;
  auto attached = client::Client::attach(std::move(*stream), clock);
  if (!attached) return std::nullopt;
  auto hello = weftline_async::block_on(rt.executor(), attached->client.hello());
  if (!hello) return std::nullopt;
  auto status = weftline_async::block_on(rt.executor(), attached->client.status());
  if (!status) return std::nullopt;
  return status->display_name;
}

std::string xprop(const Session& s, std::uint64_t xid, const std::string& property) {
  return run_capture({"xprop", "-id", std::to_string(xid), property}, s.env());
}

std::uint64_t window_xid(const Session& s) {
  const Json w = s.probe({{"op", "window"}});
  return w.is_object() ? w.value("xid", std::uint64_t{0}) : 0;
}

bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

// A loopback TCP listener the page must never reach.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool connected() const {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

TEST(DesktopProgram, VersionAnswersOnlyAsTheFirstArgumentWithoutDisplayOrBus) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "--autostart"}}) {
    std::vector<std::string> argv{QUILLMAR_DESKTOP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // No DISPLAY, no bus, no HOME: none is looked at.
    EXPECT_EQ(run_capture(argv, {"PATH=/usr/bin:/bin"}), kVersionLine);
  }
}

TEST(DesktopProgram, WithoutADisplayItSaysSoAndLeavesTheStateDirectoryAlone) {
  char tmpl[] = "/tmp/quillmar-nodisplay-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const fs::path out = home / "out.log";
  const pid_t pid =
      spawn({QUILLMAR_DESKTOP_PATH},
            {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string()}, out);
  EXPECT_EQ(wait_exit(pid, 60s), 1);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("the app could not start: "), std::string::npos) << text.str();
  EXPECT_FALSE(fs::exists(home / "data"));
  EXPECT_FALSE(fs::exists(home / ".local"));
  fs::remove_all(home);
}

TEST(DesktopProgram, TheWindowMapsAtItsSizeWithItsMinimumAndLoadsThePage) {
  Session s;
  // A start at login without a tray shows the window; "--version" in second place is no
  // version request.
  s.launch({"--autostart", "--version"});
  ASSERT_TRUE(s.wait_running()) << s.app_log();
  const std::uint64_t xid = window_xid(s);
  ASSERT_NE(xid, 0u);
  std::string info;
  EXPECT_TRUE(wait_for([&] {
    info = run_capture({"xwininfo", "-id", std::to_string(xid)}, s.env());
    return info.find("Map State: IsViewable") != std::string::npos;
  })) << info;
  EXPECT_NE(info.find("Width: 1120"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 720"), std::string::npos) << info;
  const std::string hints = xprop(s, xid, "WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("program specified minimum size: 720 by 480"), std::string::npos) << hints;
  EXPECT_NE(xprop(s, xid, "WM_NAME").find("\"quillmar\""), std::string::npos);
  EXPECT_EQ(s.eval("return location.href;"), "quillmar://localhost/index.html");
  EXPECT_EQ(s.eval("return document.title;"), "quillmar");

  // The screen once the page has painted.
  s.eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
  fs::create_directories(QUILLMAR_TEST_OUTPUT_DIR);
  const fs::path png = fs::path(QUILLMAR_TEST_OUTPUT_DIR) / "desktop-window.png";
  run_capture({"import", "-window", "root", png.string()}, s.env());
  EXPECT_TRUE(fs::exists(png));
}

TEST(DesktopProgram, ThePageIsServedUnderItsPolicyAndCannotReachOut) {
  Session s;
  s.launch();
  ASSERT_TRUE(s.wait_running()) << s.app_log();

  // The page came from the scheme as HTML; its policy is the context's, word for word: an
  // inline script added to the page is refused under it and does not run.
  EXPECT_EQ(s.probe({{"op", "response"}}).value("status", 0), 200);
  EXPECT_EQ(s.eval("return document.contentType;"), "text/html");
  EXPECT_EQ(s.eval("const seen = new Promise(r => document.addEventListener('securitypolicyviolation',"
                   " e => r(e.originalPolicy), {once: true}));"
                   " const t = document.createElement('script'); t.textContent = 'window.__inlineRan = true;';"
                   " document.body.appendChild(t);"
                   " const policy = await Promise.race([seen, new Promise(r => setTimeout(() => r(null), 5000))]);"
                   " return [window.__inlineRan === true, policy];"),
            Json::array({false, kCsp}));
  // A missing asset is an error to the page (404).
  EXPECT_EQ(s.eval("return await new Promise(r => { const i = new Image(); i.onload = () => r('loaded');"
                   " i.onerror = () => r('error'); i.src = '/missing.png'; });"),
            "error");

  Listener listener;
  EXPECT_EQ(s.eval("try { await fetch('" + listener.url() + "'); return 'fetched'; } catch (e) { return 'refused'; }"),
            "refused");
  EXPECT_EQ(s.eval("return window.open('" + listener.url() + "') === null;"), true);
  s.eval("location.href = '" + listener.url() + "'; return null;");
  s.eval("location.href = 'file:///etc/hostname'; return null;");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(s.eval("return location.href;"), "quillmar://localhost/index.html");
  EXPECT_FALSE(listener.connected());
}

// The web processes WebKit started for the program (its children named WebKitWebProcess).
std::vector<pid_t> web_processes(pid_t app) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == app && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
      out.push_back(std::stoi(name));
  }
  return out;
}

TEST(DesktopProgram, ADeadWebProcessIsLoggedAndThePageLoadedAgain) {
  Session s;
  s.launch();
  ASSERT_TRUE(s.wait_running()) << s.app_log();
  s.eval("window.__before = true; return null;");
  const auto victims = web_processes(s.app());
  ASSERT_FALSE(victims.empty());
  for (pid_t pid : victims) ::kill(pid, SIGKILL);
  EXPECT_TRUE(wait_for([&] { return s.app_log().find("reloading the page") != std::string::npos; }, 60s));
  // A new page: nothing of the old one is left.
  EXPECT_TRUE(
      s.page_until("return document.readyState === 'complete' && window.__before === undefined &&"
                   " !!document.querySelector('#app *');",
                   120s));
}

TEST(DesktopProgram, EventTextFromOutsideReachesThePageAsDataInOrder) {
  Session s;
  s.launch();
  ASSERT_TRUE(s.wait_running()) << s.app_log();
  // Peer-chosen text: quotes, a closing script tag, a backslash, a line separator.
  const std::string hostile = "</script><script>window.__ran = 1</script>\"'\\\u2028";
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    const std::string payload = Json({{"name", hostile}, {"i", i}}).dump();
    ASSERT_EQ(s.probe({{"op", "emit"}, {"name", "probe-event"}, {"payload", payload}}), Json({{"admitted", true}}));
    sent.push_back(payload);
  }
  std::vector<std::string> got;
  EXPECT_TRUE(wait_for([&] {
    got.clear();
    for (const auto& e : s.probe({{"op", "events"}}))
      if (e[0] == "probe-event") got.push_back(e[1]);
    return got.size() == sent.size();
  }));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(s.eval("return window.__ran === undefined;"), true);
}

TEST(DesktopProgram, UnlistedCommandsAreRejectedByTheShellWithAText) {
  Session s;
  s.launch();
  ASSERT_TRUE(s.wait_running()) << s.app_log();
  for (const std::string name : {"open_shell", "App_version", "app_version ", "", "plugin:event|listen"}) {
    const Json answer = s.invoke(name);
    EXPECT_EQ(answer, Json({{"ok", false}, {"error", "the command " + Json(name).dump() + " is not allowed"}})) << name;
  }
  // A message that is no {cmd, args} object at all is refused the same way.
  EXPECT_EQ(s.eval("const r = await window.webkit.messageHandlers.ipc.postMessage(42); return JSON.parse(r).ok;"),
            false);
}

// Set-display-name round trip: the engine takes the name, and the page hears of it.
TEST(DesktopProgram, ANameSetFromThePageReachesTheEngineAndComesBackAsEngineState) {
  Session s;
  s.launch();
  ASSERT_TRUE(s.wait_running()) << s.app_log();
  const Json answer = s.invoke("set_display_name", {{"name", "Round </script> \"trip\""}});
  EXPECT_EQ(answer, Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(engine_display_name(s.state_dir() / "engine.sock"), "Round </script> \"trip\"");
  const Json snapshot = s.invoke("engine_snapshot");
  EXPECT_EQ(snapshot["value"]["own"]["name"], "Round </script> \"trip\"");
  EXPECT_TRUE(wait_for([&] {
    for (const auto& e : s.probe({{"op", "events"}}))
      if (e[0] == "engine-state" && Json::parse(e[1].get<std::string>())["own"]["name"] == "Round </script> \"trip\"")
        return true;
    return false;
  }));
}

TEST(DesktopProgram, TheStartPageShowsVersionPhaseAndName) {
  Session s;
  s.launch();
  ASSERT_TRUE(s.wait_running()) << s.app_log();
  const std::string name = s.invoke("engine_snapshot")["value"]["own"]["name"].get<std::string>();
  ASSERT_FALSE(name.empty());
  // The version, the running phase (the engine in this program) and the device's name.
  EXPECT_TRUE(s.page_until("const t = document.body.innerText; return t.includes('Version 0.8.6') && "
                           "t.includes('Engine runs inside this app') && t.includes(" + Json(name).dump() + ");"))
      << s.eval("return document.body.innerText;");
  // The incoming folder the engine reports, on the settings page.
  const Json folder = s.invoke("transfer_default_destination")["value"];
  ASSERT_TRUE(folder.is_string()) << folder;
  s.eval("[...document.querySelectorAll('nav a, nav button, a, button')].find(e => e.innerText.trim() === "
         "'Settings')?.click(); return true;");
  const std::string shown = "const f = " + folder.dump() +
                            "; return document.body.innerText.includes(f) || "
                            "[...document.querySelectorAll('input')].some(i => i.value === f);";
  EXPECT_TRUE(s.page_until(shown, 30s)) << s.eval("return document.body.innerText;");
}

struct ExitCase {
  const char* name;
  std::function<void(Session&)> request;
};

TEST(DesktopProgram, EveryExitPathWaitsForTheBridgeThenExitsZero) {
  const std::vector<ExitCase> cases{
      {"SIGTERM", [](Session& s) { ::kill(s.app(), SIGTERM); }},
      {"SIGINT", [](Session& s) { ::kill(s.app(), SIGINT); }},
      {"SIGHUP", [](Session& s) { ::kill(s.app(), SIGHUP); }},
      {"close",
       [](Session& s) {
         s.probe({{"op", "close"}});
       }},
      {"app_quit",
       [](Session& s) {
         // The page's call may never be answered: the program is gone first.
         s.probe(
             {{"op", "eval"},
              {"body", "window.webkit.messageHandlers.ipc.postMessage({cmd: 'app_quit', args: {}}); return null;"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.launch();
    ASSERT_TRUE(s.wait_running()) << s.app_log();
    c.request(s);
    const auto status = wait_exit(s.app(), 60s);
    ASSERT_TRUE(status.has_value()) << s.app_log();
    s.forget_app();
    EXPECT_EQ(*status, 0) << s.app_log();
    EXPECT_FALSE(fs::exists(s.state_dir() / "engine.sock"));
    EXPECT_NE(s.app_log().find("exit requested"), std::string::npos);
  }
}

TEST(DesktopProgram, OneInstancePerSessionAndAnotherStartRaisesIt) {
  Session s({.bus = true, .window_manager = true});
  s.launch({"--Version"});  // not a version request: a normal start
  ASSERT_TRUE(s.wait_running()) << s.app_log();
  const std::uint64_t xid = window_xid(s);
  ASSERT_NE(xid, 0u);
  const std::string id = std::to_string(xid);
  auto minimised = [&] { return xprop(s, xid, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos; };
  auto active = [&] { return run_capture({"xdotool", "getactivewindow"}, s.env()).find(id) != std::string::npos; };
  // Asked again until it holds: on a busy machine the window manager may not manage the new
  // window yet when the first request comes.
  auto minimise = [&] {
    return wait_for([&] {
      if (minimised()) return true;
      run_capture({"xdotool", "windowminimize", id}, s.env());
      return wait_for(minimised, 2s);
    });
  };

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, (s.state_dir() / "engine.lock").c_str(), IN_ALL_EVENTS), 0);

  // A second start hands over and exits 0; the window comes back and gets the focus.
  ASSERT_TRUE(minimise());
  auto started = std::chrono::steady_clock::now();
  const pid_t second = s.launch();
  EXPECT_EQ(wait_exit(second, 30s), 0);
  const auto took = std::chrono::steady_clock::now() - started;
  std::printf("second start exited after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // A bound against a hang, not the figure: the target is 1 s for the optimised program
  // (bench/desktop_bench.cpp). Under the sanitizers, beside the whole suite, on a machine
  // whose bare GTK start alone takes twice the usual, the hand-over took 4.2 s.
  EXPECT_LT(took, 8s) << "the target is 1 s; the sanitizer build is slower";
  EXPECT_TRUE(wait_for([&] { return !minimised() && active(); }));

  // A start at login changes nothing.
  ASSERT_TRUE(minimise());
  EXPECT_EQ(wait_exit(s.launch({"--x", "--autostart"}), 30s), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(minimised());

  char events[4096];
  EXPECT_LE(::read(watch, events, sizeof events), 0) << "engine.lock was touched";
  ::close(watch);

  // The desktop's Activate shows the window.
  run_capture({"gdbus", "call", "--session", "--dest", "app.quillmar.desktop", "--object-path", "/app/quillmar/desktop",
               "--method", "org.freedesktop.Application.Activate", "{}"},
              s.env());
  EXPECT_TRUE(wait_for([&] { return !minimised(); }));
}

TEST(DesktopProgram, TheFolderDialogBelongsToTheWindowAndEscapeAnswersNothing) {
  Session s({.bus = true, .window_manager = true});
  s.launch();
  ASSERT_TRUE(s.wait_running()) << s.app_log();
  const std::uint64_t main = window_xid(s);
  ASSERT_NE(main, 0u);
  std::optional<Json> answer;
  std::atomic<bool> answered{false};
  std::thread picker([&] {
    answer = s.probe({{"op", "pick-folder"}}, 120s);
    answered = true;
  });
  std::string dialog;
  EXPECT_TRUE(wait_for(
      [&] {
        std::istringstream ids(
            run_capture({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(s.app())}, s.env()));
        for (std::string id; std::getline(ids, id);)
          if (!id.empty() && id != std::to_string(main)) dialog = id;
        return !dialog.empty();
      },
      60s));
  if (!dialog.empty()) {
    const std::string transient = run_capture({"xprop", "-id", dialog, "WM_TRANSIENT_FOR"}, s.env());
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(main));
    EXPECT_NE(transient.find(hex), std::string::npos) << transient;
    // Focused directly as well as through the window manager, and again until the dialog
    // answers: a key sent before the dialog has the focus is lost.
    EXPECT_TRUE(wait_for(
        [&] {
          run_capture({"xdotool", "windowactivate", dialog}, s.env());
          run_capture({"xdotool", "windowfocus", "--sync", dialog, "key", "--clearmodifiers", "Escape"}, s.env());
          for (int i = 0; i < 10 && !answered; ++i) std::this_thread::sleep_for(100ms);
          return answered.load();
        },
        60s));
  }
  picker.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, Json::parse(R"({"folder":null})"));
}

TEST(DesktopProgram, WithoutABusASecondStartMeetsTheEngineLock) {
  Session s({.bus = false});
  s.launch();
  ASSERT_TRUE(s.wait_running()) << s.app_log();
  // The second program runs on its own (no bus to find the first); its engine cannot start.
  const fs::path probe = s.home() / "second.sock";
  const pid_t second = s.launch({}, {"QUILLMAR_TEST_PROBE=" + probe.string()});
  // The second program has a window of its own; its engine cannot take the lock.
  std::string kinds;
  EXPECT_TRUE(wait_for(
      [&] {
        for (const auto& e : s.probe({{"op", "events"}}, 60s, probe)) {
          if (e[0] != "engine-state") continue;
          const Json snap = Json::parse(e[1].get<std::string>());
          if (!snap["failure"].is_object()) continue;
          const std::string kind = snap["failure"]["kind"];
          kinds += kind + " ";
          if (snap["phase"] == "failed" && (kind == "alreadyRunning" || kind == "stateLocked")) return true;
        }
        return false;
      },
      120s))
      << kinds << s.app_log();
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
}

TEST(DesktopProgram, FilesDroppedOnTheWindowReachThePageAsCountsAndNeverAsANavigation) {
  Session s;
  s.launch();
  ASSERT_TRUE(s.wait_running()) << s.app_log();
  const fs::path items = s.home() / "drop";
  fs::create_directories(items / "folder");
  std::ofstream(items / "a.txt") << "a";
  std::ofstream(items / "b b.txt") << "b";

  // Below the main window (1120 x 720 at the top left), with no window manager to move it.
  const auto source_child = test_spawn::start({QUILLMAR_DRAG_SOURCE_PATH, "40", "800", (items / "a.txt").string(),
                                               (items / "b b.txt").string(), (items / "folder").string()},
                                              {.out = true}, s.env());
  ASSERT_GT(source_child.pid, 0);
  const pid_t source = source_child.pid;
  const int from_source = source_child.out;
  ASSERT_EQ(read_line(from_source, 60s), "ready");

  // Press on the source, move over the main window in steps, release.
  std::vector<std::string> drag{"xdotool", "mousemove", "--sync", "90", "850", "mousedown", "1"};
  for (int step = 1; step <= 10; ++step)
    for (const auto& a : std::vector<std::string>{"mousemove", "--sync", std::to_string(90 + step * 40),
                                                  std::to_string(850 - step * 50), "sleep", "0.1"})
      drag.push_back(a);
  for (const auto& a : std::vector<std::string>{"sleep", "0.5", "mouseup", "1"}) drag.push_back(a);
  run_capture(drag, s.env());
  EXPECT_EQ(read_line(from_source, 30s), "dropped");
  ::close(from_source);
  ::kill(source, SIGTERM);
  ::waitpid(source, nullptr, 0);

  EXPECT_TRUE(wait_for([&] { return s.app_log().find("files dropped on the window paths=3") != std::string::npos; }))
      << s.app_log();
  EXPECT_EQ(s.eval("return location.href;"), "quillmar://localhost/index.html");
  const Json expected = Json::parse(R"({"dropId":1,"files":2,"folders":1})");
  const bool announced = wait_for(
      [&] {
        for (const auto& e : s.probe({{"op", "events"}}))
          if (e[0] == "transfer-drop" && Json::parse(e[1].get<std::string>()) == expected) return true;
        return false;
      },
      10s);
  EXPECT_TRUE(announced);
}

}  // namespace
