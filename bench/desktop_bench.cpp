// desktop-bench: figures of the real desktop program under Xvfb, each against a baseline from
// the same run. Needs a build with the page probe (the dev preset).
//   start:      exec -> window mapped, exec -> first snapshot painted; baseline: desktop-baseline
//   round trip: 2,000 sequential page calls; baseline: an unlisted name, answered by the shell
//   idle:       CPU of the program and its WebKit processes over one idle minute
//                 (QUILLMAR_BENCH_IDLE=1 to run it)
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "desktop_harness.hpp"
// Xlib's macros (None, Status, ...) would clash with the test headers above.
#include <X11/Xlib.h>

namespace {

using namespace desktop_test;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Waits for the first ordinary top-level window to be mapped on the session's screen.
struct MapWatch {
  Display* x;
  explicit MapWatch(const Session& s) : x(XOpenDisplay(s.display().c_str())) {
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XSync(x, False);
  }
  ~MapWatch() { XCloseDisplay(x); }
  std::optional<Clock::time_point> wait(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      while (XPending(x)) {
        XEvent e;
        XNextEvent(x, &e);
        if (e.type == MapNotify && !e.xmap.override_redirect) return Clock::now();
      }
      pollfd p{ConnectionNumber(x), POLLIN, 0};
      ::poll(&p, 1, 5);
    }
    return std::nullopt;
  }
};

struct StartFigures {
  std::vector<double> mapped, painted;
};

void start_app(StartFigures& f) {
  Session s;
  MapWatch watch(s);
  const auto t0 = Clock::now();
  s.launch();
  auto mapped = watch.wait(120s);
  // Painted: the page has mounted and shown the first engine snapshot it was sent.
  const bool ok = s.page_until("return !!document.querySelector('#app *');", 120s);
  bool state = false;
  while (ok && !state && Clock::now() - t0 < 120s) {
    for (const auto& e : s.probe({{"op", "events"}}))
      if (e[0] == "engine-state") state = true;
    if (!state) std::this_thread::sleep_for(5ms);
  }
  s.eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
  const auto painted = Clock::now();
  if (mapped) f.mapped.push_back(ms(*mapped - t0));
  if (ok && state) f.painted.push_back(ms(painted - t0));
}

void start_baseline(StartFigures& f) {
  Session s;
  MapWatch watch(s);
  const auto t0 = Clock::now();
  pid_t pid = spawn({DESKTOP_BASELINE_PATH}, s.env(), s.log_path());
  auto mapped = watch.wait(120s);
  while (s.app_log().find("loaded") == std::string::npos && Clock::now() - t0 < 120s) std::this_thread::sleep_for(2ms);
  const auto painted = Clock::now();
  if (mapped) f.mapped.push_back(ms(*mapped - t0));
  f.painted.push_back(ms(painted - t0));
  stop(pid);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* what, const StartFigures& f) {
  std::printf("%-28s mapped p50 %7.0f ms   painted p50 %7.0f ms   (runs %zu)\n", what, median(f.mapped),
              median(f.painted), f.painted.size());
}

// 2,000 sequential calls from the page; p50 and p95 in milliseconds, and the first answer.
Json round_trips(const Session& s, const std::string& command) {
  return s.eval(R"(
    const times = [];
    let first = null;
    const start = performance.now();
    for (let i = 0; i < 2000; i++) {
      const t = performance.now();
      const r = await window.webkit.messageHandlers.ipc.postMessage({cmd: )" +
                Json(command).dump() + R"(, args: {}});
      times.push(performance.now() - t);
      if (first === null) first = r;
    }
    const mean = (performance.now() - start) / 2000;
    times.sort((a, b) => a - b);
    return {p50: times[1000], p95: times[1900], mean, first};)");
}

std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

// The program and every process below it (WebKit's web and network processes).
std::uint64_t tree_ticks(pid_t root) {
  std::uint64_t total = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        total += cpu_ticks(pid);
        break;
      }
      std::ifstream in("/proc/" + std::to_string(p) + "/stat");
      std::string line;
      std::getline(in, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) break;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      p = parent;
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

int main() {
  const int runs = std::getenv("QUILLMAR_BENCH_RUNS") ? std::atoi(std::getenv("QUILLMAR_BENCH_RUNS")) : 3;
  StartFigures app, base;
  for (int i = 0; i < runs; ++i) {
    start_baseline(base);
    start_app(app);
  }
  report("baseline (GTK + WebKit)", base);
  report("quillmar-desktop", app);

  Session s;
  s.launch();
  if (!s.wait_running()) {
    std::puts("the program did not start");
    return 1;
  }
  for (const char* command : {"zz_unlisted", "app_version", "transfer_default_destination"}) {
    const Json r = round_trips(s, command);
    // The page's clock is coarse (whole milliseconds): the mean over all calls is the finer figure.
    std::printf("round trip %-30s mean %.3f ms  p50 %.0f ms  p95 %.0f ms  first answer %s\n", command,
                r.value("mean", 0.0), r.value("p50", 0.0), r.value("p95", 0.0),
                r.value("first", Json()).dump().c_str());
  }
  // Main loop: a 10-ms timer while progress events arrive at 200/s (and with none, for scale).
  for (int rate : {0, 200}) {
    const Json r = s.probe({{"op", "loop-lateness"}, {"eventsPerSecond", rate}, {"ms", 10000}}, 60s);
    std::printf("main loop, %3d progress events/s: 10-ms timer at most %.1f ms late (%d ticks)\n", rate,
                r.value("maxLateMs", -1.0), r.value("ticks", 0));
  }

  // Memory: RSS after 1,000 and after 10,000 page calls (the unlisted name and app_version).
  auto rss_kb = [&] {
    std::ifstream in("/proc/" + std::to_string(s.app()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0L;
  };
  auto calls = [&](int n) {
    s.eval("for (let i = 0; i < " + std::to_string(n) +
           "; i++) await window.webkit.messageHandlers.ipc.postMessage({cmd: i % 2 ? 'app_version' : 'zz', args: {}});"
           " return null;");
  };
  calls(1000);
  const long after_1k = rss_kb();
  calls(9000);
  const long after_10k = rss_kb();
  std::printf("RSS after 1,000 calls %ld kB, after 10,000 %ld kB (growth %ld kB)\n", after_1k, after_10k,
              after_10k - after_1k);

  if (std::getenv("QUILLMAR_BENCH_IDLE")) {
    std::this_thread::sleep_for(10s);
    const auto before = tree_ticks(s.app());
    std::this_thread::sleep_for(60s);
    const auto after = tree_ticks(s.app());
    std::printf("idle minute: %.2f s CPU (program and WebKit processes)\n",
                static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  }
  return 0;
}
