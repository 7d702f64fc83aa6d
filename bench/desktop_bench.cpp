// desktop-bench: figures of the real desktop program under Xvfb, each against a baseline from
// the same run. Needs a build with the page probe (the dev preset, or desktop-bench optimised).
//   start:      exec -> window mapped, exec -> first snapshot painted; baseline: desktop-baseline
//   round trip: 2,000 sequential page calls; baseline: an unlisted name, answered by the shell
//   main loop:  lateness of a 10-ms timer under progress events, also with 64 commands waiting
//               on a bridge that never answers
//   memory:     RSS after 1,000 and after 10,000 page calls and pushed events
//   idle:       CPU of the program and its WebKit processes over one idle minute
//                 (QUILLMAR_BENCH_IDLE=1 to run it)
// QUILLMAR_BENCH_RUNS sets the start runs (3); QUILLMAR_BENCH_START_ONLY=1 stops after them.
#include <dirent.h>

#include <algorithm>
#include <ctime>
#include <map>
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
  // Exec to the page's navigation start, and (the program only) to the later steps of its load.
  std::vector<double> navigation;
  std::map<std::string, std::vector<double>> steps;
};

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Painted: the page shows the running engine (the side bar with the device's own name, which
// only a snapshot brings), and two frames have passed since. Waited for inside the page, so
// the figure is the page's own clock (epoch milliseconds), not the probe's polling. The steps
// on the way come from the page's navigation and resource timing.
constexpr const char* kPaintedBody = R"(
  if (location.protocol !== 'quillmar:') return null;
  const shown = () => (document.querySelector('.me-name')?.textContent ?? '') !== '';
  while (!shown()) await new Promise(r => setTimeout(r, 2));
  const at = (t) => performance.timeOrigin + t;
  const seen = at(performance.now());
  await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
  const painted = at(performance.now());
  const nav = performance.getEntriesByType('navigation')[0];
  return {painted, navigation: performance.timeOrigin, steps: {
    '1 page received': at(nav.responseEnd), '2 script ran (mounted)': at(nav.domContentLoadedEventEnd),
    '3 snapshot shown': seen}};)";

// The time of the first log line holding `text` (lines begin with an ISO 8601 UTC time), as
// epoch milliseconds.
std::optional<double> log_time(const std::string& log, std::string_view text) {
  const auto at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  const auto line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  std::tm tm{};
  double seconds = 0;
  if (std::sscanf(log.c_str() + line, "%d-%d-%dT%d:%d:%lfZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &seconds) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(::timegm(&tm)) * 1000.0 + seconds * 1000.0;
}

void start_app(StartFigures& f) {
  Session s;
  MapWatch watch(s);
  const auto t0 = Clock::now();
  const double e0 = epoch_ms();
  s.launch();
  auto mapped = watch.wait(120s);
  if (mapped) f.mapped.push_back(ms(*mapped - t0));
  // The probe may answer before the page has loaded: an evaluation in the empty document that
  // precedes it gives null or an error, and is repeated.
  while (Clock::now() - t0 < 120s) {
    const Json r = s.probe({{"op", "eval"}, {"body", kPaintedBody}}, 120s);
    const Json v = r.is_object() ? r.value("value", Json()) : Json();
    if (v.is_object()) {
      f.painted.push_back(v["painted"].get<double>() - e0);
      f.navigation.push_back(v["navigation"].get<double>() - e0);
      for (const auto& [step, t] : v["steps"].items()) f.steps[step].push_back(t.get<double>() - e0);
      if (const auto engine = log_time(s.app_log(), "the engine runs in this app"))
        f.steps["0 engine running (log)"].push_back(*engine - e0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
}

void start_baseline(StartFigures& f) {
  Session s;
  MapWatch watch(s);
  const auto t0 = Clock::now();
  const double e0 = epoch_ms();
  pid_t pid = spawn({DESKTOP_BASELINE_PATH}, s.env(), s.log_path());
  auto mapped = watch.wait(120s);
  std::string log;
  while ((log = s.app_log()).find("painted") == std::string::npos && Clock::now() - t0 < 120s)
    std::this_thread::sleep_for(2ms);
  const auto painted = Clock::now();
  if (mapped) f.mapped.push_back(ms(*mapped - t0));
  f.painted.push_back(ms(painted - t0));
  if (const auto at = log.find("painted navigation "); at != std::string::npos)
    f.navigation.push_back(std::atof(log.c_str() + at + 19) - e0);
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
  if (!f.navigation.empty())
    std::printf("%-28s navigation starts p50 %5.0f ms\n", "", median(f.navigation));
  for (const auto& [step, times] : f.steps) std::printf("%-28s   %-24s p50 %5.0f ms\n", "", step.c_str(), median(times));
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
  if (std::getenv("QUILLMAR_BENCH_START_ONLY")) return 0;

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
  auto lateness = [&](int rate, const char* what) {
    const Json r = s.probe({{"op", "loop-lateness"}, {"eventsPerSecond", rate}, {"ms", 10000}}, 60s);
    std::printf("main loop, %3d progress events/s%s: 10-ms timer at most %.1f ms late (%d ticks)\n", rate, what,
                r.value("maxLateMs", -1.0), r.value("ticks", 0));
  };
  lateness(0, "");
  lateness(200, "");
  // The same with 64 commands from the page waiting on a bridge that never answers; when the
  // real bridge is back, each of them is answered (as a dropped request).
  s.probe({{"op", "silence-bridge"}, {"on", true}});
  s.eval(R"(
    window.__waiting = {settled: 0, answers: []};
    for (let i = 0; i < 64; i++)
      window.webkit.messageHandlers.ipc.postMessage({cmd: 'transfer_default_destination', args: {}})
        .then(r => { window.__waiting.settled++; window.__waiting.answers.push(r); });
    return null;)");
  lateness(200, ", 64 commands waiting");
  const Json answered = s.eval("return window.__waiting.settled;");
  s.probe({{"op", "silence-bridge"}, {"on", false}});
  const bool all_answered = s.page_until("return window.__waiting.settled === 64;", 30s);
  std::printf("  answered during the run: %s of 64; all answered once the bridge was back: %s (%s)\n",
              answered.dump().c_str(), all_answered ? "yes" : "no",
              s.eval("return window.__waiting.answers[0] ?? null;").dump().c_str());

  // Memory: RSS after 1,000 and after 10,000 page calls (the unlisted name, app_version and
  // transfer_default_destination in turn) and as many events pushed into the page (progress of
  // one transfer, in batches the push gate admits whole). The probe's record of the events the
  // page took is forgotten after each batch: the program keeps no such list.
  auto rss_kb = [&] {
    std::ifstream in("/proc/" + std::to_string(s.app()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0L;
  };
  int pushed = 0;
  auto load = [&](int n) {
    s.eval("const names = ['zz', 'app_version', 'transfer_default_destination'];"
           "for (let i = 0; i < " + std::to_string(n) +
           "; i++) await window.webkit.messageHandlers.ipc.postMessage({cmd: names[i % 3], args: {}});"
           " return null;");
    for (int i = 0; i < n; i += 100) {
      const std::string payload = R"({"incoming":true,"peerId":"p","transferId":"t","durable":)" +
                                  std::to_string(i * 65536) + R"(,"rate":1000000})";
      const Json r = s.probe({{"op", "emit"}, {"name", "engine-transfer-progress"}, {"payload", payload}, {"count", 100}});
      pushed += r.value("pushed", 0);
      s.eval("return null;");  // after the batch's calls into the page
      s.probe({{"op", "events"}, {"forget", true}});
    }
  };
  load(1000);
  const long after_1k = rss_kb();
  const int pushed_1k = pushed;
  load(9000);
  const long after_10k = rss_kb();
  std::printf("RSS after 1,000 calls and %d events %ld kB, after 10,000 and %d %ld kB (growth %ld kB)\n", pushed_1k,
              after_1k, pushed, after_10k, after_10k - after_1k);
  // Another 10,000 of each: growth that goes on is a leak, growth that stops is the heap settling.
  load(10000);
  const long after_20k = rss_kb();
  std::printf("RSS after 20,000 calls and %d events %ld kB (%+ld kB since 10,000)\n", pushed, after_20k,
              after_20k - after_10k);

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
