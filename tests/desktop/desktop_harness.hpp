// A private desktop session for one test of the real program: its own Xvfb (-displayfd), a
// private session bus, optionally a small window manager, and a temporary HOME whose engine
// listens on loopback without discovery and keeps its keys in a file. The program runs with
// the page probe (test builds) on a socket in that HOME.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../spawn.hpp"

extern char** environ;

namespace desktop_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Everything below waits on outside processes, so deadlines are real time, and generous: the
// sanitizer build on two loaded cores starts WebKit slowly.
inline constexpr auto kStartDeadline = 120s;

// Builds the argument and environment arrays before the fork: a child of a threaded process may
// not allocate.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out = {},
                   int keep_fd = -1) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (!out.empty()) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execvpe(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status, or none when `pid` still runs after `limit`.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

inline void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Reads one line from `fd` within the deadline.
inline std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

// Runs a helper program and returns what it printed. A helper that has not ended within
// `limit` (xdotool's --sync waits, for one, have no deadline of their own) is killed with its
// process group, so a test fails at its next check instead of hanging until CTest's time-out.
inline std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               std::chrono::milliseconds limit = 30s) {
  const auto child = test_spawn::start(argv, {.out = true, .own_group = true}, env);
  if (child.pid < 0) return {};
  const pid_t pid = child.pid;
  const int from = child.out;
  std::string out;
  char buf[4096];
  const auto end = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{from, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) <= 0) continue;
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(from);
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << argv[0] << " did not end within " << limit.count() << " ms";
  }
  ::waitpid(pid, nullptr, 0);
  return out;
}

class Session {
 public:
  struct Options {
    bool bus = true;
    bool window_manager = false;
  };

  Session() : Session(Options{}) {}
  explicit Session(Options options) {
    char tmpl[] = "/tmp/quillmar-desktop-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    fs::create_directories(state_dir());
    std::ofstream(state_dir() / "config.toml") << "listen = \"127.0.0.1:0\"\ndiscovery = false\nkey_store = \"file\"\n";
    start_display();
    if (options.bus) start_bus();
    if (options.window_manager) {
      wm_ = spawn({"openbox", "--sm-disable"}, env(), home_ / "openbox.log");
      // Openbox takes the screen over before it serves; wait until it owns the selection.
      for (int i = 0; i < 200 && run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env()).find("window id") ==
                                     std::string::npos;
           ++i)
        std::this_thread::sleep_for(50ms);
    }
  }

  ~Session() {
    stop(app_);
    stop(wm_);
    stop(bus_);
    stop(xvfb_);
    if (!::testing::Test::HasFailure()) fs::remove_all(home_);
  }

  const fs::path& home() const { return home_; }
  fs::path state_dir() const { return home_ / ".local/share/quillmar"; }
  fs::path probe_path() const { return home_ / "probe.sock"; }
  fs::path log_path() const { return home_ / "app.log"; }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

  std::vector<std::string> env() const {
    std::vector<std::string> e{"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                               "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                               "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                               "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "DISPLAY=" + display_, "GDK_BACKEND=x11",
                               "NO_AT_BRIDGE=1", "LIBGL_ALWAYS_SOFTWARE=1",
                               // Xvfb has no GPU buffers to share: WebKit paints nothing unless told.
                               "WEBKIT_DISABLE_DMABUF_RENDERER=1", "QUILLMAR_LOG=info", "NO_COLOR=1",
                               "QUILLMAR_TEST_PROBE=" + probe_path().string()};
    // Without a bus of its own the session names one that is not there, so nothing is found.
    e.push_back("DBUS_SESSION_BUS_ADDRESS=" +
                (bus_address_.empty() ? "unix:path=" + (home_ / "no-bus").string() : bus_address_));
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LANG"})
      if (const char* v = std::getenv(keep)) e.push_back(std::string(keep) + "=" + v);
    return e;
  }

#ifdef QUILLMAR_DESKTOP_PATH
  // Starts the program; its output goes to app.log (appended).
  pid_t launch(const std::vector<std::string>& args = {}, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv{QUILLMAR_DESKTOP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = env();
    for (const auto& x : extra_env) {  // an extra entry replaces the session's own
      const auto key = x.substr(0, x.find('=') + 1);
      std::erase_if(e, [&](const std::string& y) { return y.starts_with(key); });
      e.push_back(x);
    }
    const pid_t pid = spawn(argv, e, log_path());
    if (app_ <= 0) app_ = pid;
    return pid;
  }
#endif
  pid_t app() const { return app_; }
  void forget_app() { app_ = -1; }

  // One probe request, retried until the program serves the probe.
  Json probe(const Json& request, std::chrono::milliseconds limit = kStartDeadline, fs::path path = {}) const {
    if (path.empty()) path = probe_path();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string line = request.dump() + "\n";
        if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
          const std::string reply = read_line(
              fd, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
          ::close(fd);
          return Json::parse(reply, nullptr, false);
        }
      }
      ::close(fd);
      std::this_thread::sleep_for(100ms);
    }
    return Json();
  }

  // Runs a function body in the page (it may await); its value, or the error object.
  Json eval(const std::string& body, std::chrono::milliseconds limit = kStartDeadline) const {
    const Json r = probe({{"op", "eval"}, {"body", body}}, limit);
    if (r.is_object() && r.contains("value")) return r["value"];
    ADD_FAILURE() << "page probe: " << r.dump();
    return Json();
  }

  // Invokes a command the way the page's shim does; the raw answer envelope.
  Json invoke(const std::string& name, const Json& args = Json::object()) const {
    const Json v = eval("const r = await window.webkit.messageHandlers.ipc.postMessage(" +
                        Json({{"cmd", name}, {"args", args}}).dump() + "); return JSON.parse(r);");
    return v;
  }

  // Waits until `body` (a page function body) gives true.
  bool page_until(const std::string& body, std::chrono::milliseconds limit = kStartDeadline) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const Json r = probe({{"op", "eval"}, {"body", body}}, limit);
      if (r.is_object() && r.value("value", Json()) == Json(true)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::string app_log() const {
    std::ifstream in(log_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The page is loaded and the bridge has shown the running engine.
  bool wait_running() const {
    if (!page_until("return document.readyState === 'complete' && !!document.querySelector('#app *');")) return false;
    const auto end = std::chrono::steady_clock::now() + kStartDeadline;
    while (!fs::exists(state_dir() / "engine.sock")) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

 private:
  void start_display() {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                  {"PATH=/usr/bin:/bin"}, home_ / "xvfb.log", p[1]);
    ::close(p[1]);
    const std::string n = read_line(p[0], 30s);
    ::close(p[0]);
    ASSERT_FALSE(n.empty()) << "Xvfb did not start";
    display_ = ":" + n;
  }

  void start_bus() {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(p[1])},
                 {"PATH=/usr/bin:/bin", "HOME=" + home_.string()}, home_ / "dbus.log", p[1]);
    ::close(p[1]);
    bus_address_ = read_line(p[0], 30s);
    ::close(p[0]);
    ASSERT_FALSE(bus_address_.empty()) << "dbus-daemon did not start";
  }

  fs::path home_;
  std::string display_;
  std::string bus_address_;
  pid_t xvfb_ = -1, bus_ = -1, wm_ = -1, app_ = -1;
};

}  // namespace desktop_test
