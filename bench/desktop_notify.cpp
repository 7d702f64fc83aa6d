// desktop-notify-bench: 10,000 offers against a notification service that never answers.
// Prints the notifier's threads, what got through, the resident set along the way, and the
// time of a state.db job on the run time's blocking pool (a durable one-row update under the
// state.db mutex) idle and while the offers pour in. Targets: one notifier thread, a full
// queue, a flat resident set, jobs at most 2x their idle time.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_dir.hpp"
#include "quillmar_desktop/notify.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/db/state_db.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/db/dbq/meta.hpp"
#include "weftline_core/db/dbq/shared_db.hpp"

namespace {

namespace qd = quillmar_desktop;
using namespace weftline_core;
using Clock = std::chrono::steady_clock;

constexpr int kOffers = 10'000;
constexpr int kJobs = 200;

// A service that takes the call and never answers, until the benchmark ends.
class HungPort final : public qd::notify::NotificationPort {
 public:
  bool body_markup() override { return false; }
  bool show(const qd::notify::Notice&) override {
    ++calls_;
    released_.wait();
    return true;
  }
  void release() { released_.count_down(); }
  int calls() const { return calls_.load(); }

 private:
  std::latch released_{1};
  std::atomic<int> calls_{0};
};

// A window that is never focused, so every offer is to be shown.
class BackgroundShell final : public qd::ShellPort {
 public:
  bool emit(std::string_view, std::string) override { return true; }
  void show_main_window() override {}
  void hide_main_window() override {}
  bool main_window_focused() const override { return false; }
  void request_exit() override {}
  void pick_files(std::function<void(std::vector<std::filesystem::path>)> done) override { done({}); }
  void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override { done(std::nullopt); }
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
};

long status_field(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  return -1;
}
long threads() { return status_field("Threads"); }
long rss_kib() { return status_field("VmRSS"); }

struct JobTimes {
  double p50_ms = 0, mean_ms = 0;
};

// `kJobs` durable updates, one after another, each awaited from the run time; `between` runs
// before each job.
template <class Between>
JobTimes run_jobs(weftline_async::Runtime& runtime, const std::shared_ptr<db::dbq::SharedStateDb>& db,
                  Between&& between) {
  static std::uint64_t counter = 0;
  std::vector<double> ms;
  for (int i = 0; i < kJobs; ++i) {
    between(i);
    auto name = db::names::Name::new_truncated(fmt::format("device {}", counter++), 64);
    auto job = [name = std::move(name)](db::StateDb& d) { return db::dbq::store_display_name(d, name); };
    const auto start = Clock::now();
    auto r = weftline_async::block_on(runtime.executor(), db::dbq::run_job(runtime.blocking_executor(), db, std::move(job)));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!r) std::abort();
  }
  JobTimes t;
  std::ranges::sort(ms);
  t.p50_ms = ms[ms.size() / 2];
  for (double v : ms) t.mean_ms += v / static_cast<double>(ms.size());
  return t;
}

}  // namespace

int main() {
  BenchDir dir;
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  auto opened = db::StateDb::open(dir.path, db::StateKey(key));
  if (!opened) return 1;
  auto db = std::make_shared<db::dbq::SharedStateDb>(std::move(*opened));
  weftline_async::Runtime runtime(weftline_async::Runtime::Options{2, 4});

  const auto nothing = [](int) {};
  (void)run_jobs(runtime, db, nothing);  // warm-up
  const JobTimes idle = run_jobs(runtime, db, nothing);

  const long threads_before = threads();
  auto port = std::make_shared<HungPort>();
  auto notifier = std::make_unique<qd::notify::Notifications>(port, std::make_shared<BackgroundShell>());
  const long threads_with_notifier = threads();

  qd::engine_bridge::model::PendingOffer offer;
  offer.peer_id = std::string(32, 'a');
  offer.file_name = "holiday-photos.tar";
  offer.file_size = 3'000'000'000ull;
  const std::optional<std::string> name("Desk");

  // The offers alone first, for the resident set; then as many again between the jobs.
  const long rss_start = rss_kib();
  long rss_1k = 0, rss_5k = 0;
  int sent = 0;
  const auto start = Clock::now();
  for (int k = 0; k < kOffers; ++k) {
    notifier->offer(offer, name);
    if (++sent == 1000) rss_1k = rss_kib();
    if (sent == 5000) rss_5k = rss_kib();
  }
  const double flood_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long rss_10k = rss_kib();
  const JobTimes loaded = run_jobs(runtime, db, [&](int) {
    for (int k = 0; k < kOffers / kJobs; ++k, ++sent) notifier->offer(offer, name);
  });
  const long threads_after = threads();
  const JobTimes idle_again = run_jobs(runtime, db, nothing);
  const int calls_while_hung = port->calls();

  port->release();
  notifier.reset();  // shows what was queued, each call now answered at once

  std::printf("offers sent: %d (the first %d in %.1f ms, the rest 50 before each of %d state.db jobs)\n", sent, kOffers,
              flood_ms, kJobs);
  std::printf("threads: %ld before the notifier, %ld with it, %ld after the offers\n", threads_before,
              threads_with_notifier, threads_after);
  std::printf("service calls while hung: %d; shown in all: %d (1 in flight + %zu queued; the rest dropped)\n",
              calls_while_hung, port->calls(), qd::notify::Notifications::kQueueCapacity);
  // The allocator warms up over the first few thousand; after that the set must stay put.
  std::printf("RSS: %ld KiB at the first offer, %ld KiB after 1,000, %ld KiB after 5,000, %ld KiB after 10,000 "
              "(%+ld KiB over the second 5,000)\n",
              rss_start, rss_1k, rss_5k, rss_10k, rss_10k - rss_5k);
  std::printf("state.db job: idle p50 %.3f ms mean %.3f ms; during the offers p50 %.3f ms mean %.3f ms; idle again "
              "p50 %.3f ms mean %.3f ms\n",
              idle.p50_ms, idle.mean_ms, loaded.p50_ms, loaded.mean_ms, idle_again.p50_ms, idle_again.mean_ms);
  const double idle_p50 = std::min(idle.p50_ms, idle_again.p50_ms);
  std::printf("ratio (during / idle, p50): %.2fx (target at most 2x)\n", loaded.p50_ms / idle_p50);
  const bool ok = threads_with_notifier - threads_before == 1 && threads_after == threads_with_notifier &&
                  calls_while_hung == 1 && port->calls() == 1 + static_cast<int>(qd::notify::Notifications::kQueueCapacity) &&
                  rss_10k - rss_5k <= 256 && loaded.p50_ms <= 2 * idle_p50;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
