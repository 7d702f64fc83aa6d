// End to end: one file from engine A to engine B (two transfer engines and session hubs in
// this process, QUIC on 127.0.0.1), from A's send request until B lists the transfer
// completed (polled every 10 ms): hash, seal, QUIC, fsync, promote. Baseline in the same run:
// `cp` then `sync` of the same file on the same disk.
//
// Then the engines under load and at rest:
// - each engine on a run time of its own, as in two processes: while 32 sparse files of
//   1 GiB hash on A and a file goes from A to B, how long `TransferEngine::resync` (A) and
//   `TransferEngine::incoming` (A, and B for the running transfer) take to answer, asked
//   every 20 ms; the same asked first with nothing running;
// - a flood of status queries for unknown ids, and how far the work loop lags behind it;
// - the CPU two idle engines (ticking, no session) use per minute.
//
// QUILLMAR_BENCH_DIR chooses the folder (the working directory by default: the project disk);
// QUILLMAR_BENCH_MIB the end-to-end sizes, comma separated (default "1024,128");
// QUILLMAR_BENCH_LOAD_MIB the running transfer under load (512); QUILLMAR_BENCH_LOAD_DIR_B another
// file system for B under load (by default B shares A's disk, whose fsyncs then wait behind the
// write-back of B's received file, as they would not between two machines);
// QUILLMAR_BENCH_IDLE_S the idle span (20); QUILLMAR_BENCH_PARTS which parts run (default
// "e2e,load,flood,idle").
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "engine_pair.hpp"
#include "payload.hpp"

namespace {

using namespace weftline_test::pair;
using Clock = std::chrono::steady_clock;
using bench_payload::digest_of;
using bench_payload::make_file;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Each engine trusts the other (B takes A's files at once), and A dials B.
bool linked(EnginePair& pair) {
  pair.trust(pair.a, pair.b);
  pair.trust(pair.b, pair.a, "auto");
  if (pair.connect(pair.a, pair.b)) return true;
  std::fprintf(stderr, "no session\n");
  return false;
}

int run_one(const std::filesystem::path& base, std::uint64_t mib) {
  const std::uint64_t bytes = mib << 20;
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  EnginePair pair(rt, clock, base);
  if (!linked(pair)) return 1;
  const auto src = pair.a.dir->path() / "payload.bin";
  make_file(src, bytes);
  (void)digest_of(src);  // into the page cache

  const auto copied = bench_payload::cp_and_sync(src, pair.a.dir->path() / "copy.bin");
  if (!copied) return 1;
  const double baseline = *copied;

  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto tid = pair.run(pair.a.transfers->add_file(pair.b.id, src));
  if (!tid) {
    std::fprintf(stderr, "send: %s\n", tid.error().message().c_str());
    return 1;
  }
  // Where the time goes: the hash pass ends when A's row leaves hashing; the data pass ends
  // when B's row reaches verification (its last checkpoint synced); promotion follows.
  double hashed = 0, verifying = 0;
  const bool done = EnginePair::eventually(
      [&] {
        if (hashed == 0 && pair.out_state(pair.a, *tid) != tr::model::OutState::Hashing) hashed = seconds_since(t0);
        const auto in = pair.in_state(pair.b, pair.a.id, *tid);
        if (verifying == 0 && (in == tr::model::InState::Verifying || in == tr::model::InState::Completed))
          verifying = seconds_since(t0);
        return in == tr::model::InState::Completed;
      },
      std::chrono::minutes(10));
  const double took = seconds_since(t0);
  const double cpu = cpu_seconds() - cpu0;
  const bool same = done && digest_of(pair.b.incoming() / "payload.bin") == digest_of(src);
  const double mbps = static_cast<double>(bytes) / 1e6 / took;
  const double base_mbps = static_cast<double>(bytes) / 1e6 / baseline;
  std::printf(
      "%5llu MiB  engines %8.1f MB/s  cp+sync %8.1f MB/s  ratio %.2f  cpu %.2f s/GiB (both engines)  "
      "peak rss %ld MiB  %s\n",
      static_cast<unsigned long long>(mib), mbps, base_mbps, mbps / base_mbps,
      cpu / (static_cast<double>(bytes) / (1ULL << 30)), peak_rss_kib() / 1024, same ? "b3sum equal" : "MISMATCH");
  std::printf("       hash pass %.2f s (%.0f %%), data pass to verification %.2f s, verification and promotion %.2f s\n",
              hashed, 100.0 * hashed / took, verifying - hashed, took - verifying);
  pair.stop();
  rt.stop();
  return same ? 0 : 1;
}

void sparse_file(const std::filesystem::path& p, std::uint64_t bytes) {
  const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) std::abort();
  ::close(fd);
}

struct Samples {
  std::vector<double> ms;
  void add(Clock::time_point t0) { ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count()); }
  void print(const char* what) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("  %-34s n=%4zu  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  over 50 ms: %zu\n", what, ms.size(),
                at(0.5), at(0.99), ms.back(),
                static_cast<std::size_t>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 50.0; })));
  }
};

struct Probe {
  Samples resync, incoming_a, incoming_b;
};

void ask(EnginePair& pair, Probe& p, const tr::model::TransferIdBytes& tid) {
  const std::string stranger(64, 'c');  // resync for a peer with nothing to resend
  auto t0 = Clock::now();
  (void)pair.run(pair.a.transfers->resync(stranger, {}));
  p.resync.add(t0);
  t0 = Clock::now();
  (void)pair.run(pair.a.transfers->incoming(pair.b.id, tid));
  p.incoming_a.add(t0);
  t0 = Clock::now();
  (void)pair.run(pair.b.transfers->incoming(pair.a.id, tid));
  p.incoming_b.add(t0);
}

int under_load(const std::filesystem::path& base, const std::filesystem::path& base_b, std::uint64_t mib) {
  // Each engine on a run time of its own, as two devices are: B's lock operations and syncs do
  // not queue on the blocking threads of A, whose answers are measured.
  weftline_async::Runtime rt, rt_b;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  EnginePair pair(rt, clock, {rt_b, std::make_shared<weftline_async::SystemClock>(rt_b.executor())}, base, base_b);
  if (!base_b.empty()) std::printf("under load: B's state and incoming folder in %s\n", base_b.c_str());
  if (!linked(pair)) return 1;
  const auto src = pair.a.dir->path() / "payload.bin";
  make_file(src, mib << 20);
  std::vector<std::filesystem::path> sparse;
  for (int i = 0; i < 32; ++i) {
    sparse.push_back(pair.a.dir->path() / ("sparse" + std::to_string(i)));
    sparse_file(sparse.back(), 1ULL << 30);
  }

  Probe quiet;
  for (int i = 0; i < 50; ++i) {
    ask(pair, quiet, tr::model::TransferIdBytes{});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto tid = pair.run(pair.a.transfers->add_file(pair.b.id, src));
  if (!tid) return 1;
  // Wait for its hash: the queued files' hashing must not hold the running transfer back.
  EnginePair::eventually([&] { return pair.out_state(pair.a, *tid) != tr::model::OutState::Hashing; });
  std::vector<tr::model::TransferIdBytes> hashing;
  for (const auto& p : sparse) {
    auto t = pair.run(pair.a.transfers->add_file(pair.b.id, p));
    if (t) hashing.push_back(*t);
  }
  Probe loaded;
  const auto t0 = Clock::now();
  bool received = false;
  double received_s = 0;
  std::size_t left = hashing.size();
  std::size_t rounds = 0;
  while (Clock::now() - t0 < std::chrono::minutes(5)) {
    ask(pair, loaded, *tid);
    if (!received && pair.in_state(pair.b, pair.a.id, *tid) == tr::model::InState::Completed) {
      received = true;
      received_s = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (++rounds % 25 == 0) {
      left = static_cast<std::size_t>(std::count_if(hashing.begin(), hashing.end(), [&](const auto& h) {
        return pair.out_state(pair.a, h) == tr::model::OutState::Hashing;
      }));
    }
    if (received && left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("quiet engines:\n");
  quiet.resync.print("resync (A)");
  quiet.incoming_a.print("incoming (A)");
  quiet.incoming_b.print("incoming (B)");
  std::printf("32 x 1 GiB hashing on A, %llu MiB A -> B (received after %.1f s; hashing done after %.1f s, %zu left):\n",
              static_cast<unsigned long long>(mib), received_s, span, left);
  loaded.resync.print("resync (A)");
  loaded.incoming_a.print("incoming (A)");
  loaded.incoming_b.print("incoming (B, the running transfer)");
  for (auto h : hashing) (void)pair.run(pair.a.transfers->cancel(tr::engine::Direction::Outgoing, pair.b.id, h));
  pair.stop();
  rt.stop();
  rt_b.stop();
  return received ? 0 : 1;
}

// B floods A with status queries for unknown ids through A's hub-event handling (each handled
// to its end, as the pump does); each answer goes back over the session. A marker queued after
// the last one shows how far the work loop lags behind the flood when it ends.
int flood(const std::filesystem::path& base, int frames) {
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  EnginePair pair(rt, clock, base);
  if (!linked(pair)) return 1;
  const auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) {
    tr::model::TransferIdBytes id{};
    id[0] = static_cast<std::uint8_t>(i);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    (void)pair.run(pair.a.transfers->on_hub_event(hub::event::Inbound{
        pair.b.id, weftline_protocol::message::TransferReport{id, std::nullopt}, 0, 0, 1,
        weftline_protocol::stream::Received::Deliver}));
  }
  const auto fed = Clock::now();
  tr::Out marker;
  tr::model::TransferIdBytes mark{};
  mark.fill(0xee);
  marker.events.emplace_back(tr::model::event::Cancelled{"marker", mark, 0});
  pair.a.transfers->submit(std::move(marker));
  for (;;) {
    auto e = pair.run(pair.a.events->recv());
    if (!e) return 1;
    const auto* c = std::get_if<tr::model::event::Cancelled>(&*e);
    if (c && c->transfer_id == mark) break;
  }
  const auto drained = Clock::now();
  const double feed_s = std::chrono::duration<double>(fed - t0).count();
  std::printf("flood: %d status queries handled in %.2f s (%.0f/s); the work loop finished %.1f ms after the last\n",
              frames, feed_s, frames / feed_s, std::chrono::duration<double, std::milli>(drained - fed).count());
  pair.stop();
  rt.stop();
  return 0;
}

double idle_cpu(int seconds) {
  const double c0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return cpu_seconds() - c0;
}

int idle(const std::filesystem::path& base, int seconds) {
  double bare = 0;
  double sleeper = 0;
  {
    weftline_async::Runtime rt;  // the run time alone, for comparison
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bare = idle_cpu(seconds);
    // The run time with two tasks that only sleep 250 ms at a time: the floor of any tick.
    auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
    for (int i = 0; i < 2; ++i) {
      weftline_async::spawn(rt.executor(), [](std::shared_ptr<weftline_async::SystemClock> c) -> asio::awaitable<void> {
        for (;;) {
          auto nap = c->sleep_for(std::chrono::milliseconds(250));
          co_await std::move(nap);
        }
      }(clock));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sleeper = idle_cpu(seconds);
  }
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  EnginePair pair(rt, clock, base);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu = idle_cpu(seconds);
  std::printf("idle: two engines (hub, transfer engine with nothing to do, no session) used %.1f ms CPU in %d s "
              "(the run time alone %.1f ms, with two tasks sleeping 250 ms at a time %.1f ms): %.1f ms per engine "
              "per minute above the run time\n",
              cpu * 1e3, seconds, bare * 1e3, sleeper * 1e3, (cpu - bare) * 1e3 / 2 * 60 / seconds);
  pair.stop();
  rt.stop();
  return 0;
}

}  // namespace

int main() {
  const char* dir = std::getenv("QUILLMAR_BENCH_DIR");
  const std::filesystem::path base = dir ? dir : std::filesystem::current_path();
  const char* parts_env = std::getenv("QUILLMAR_BENCH_PARTS");
  const std::string parts = parts_env ? parts_env : "e2e,load,flood,idle";
  const auto wants = [&](std::string_view part) { return parts.find(part) != std::string::npos; };
  int rc = 0;
  if (wants("e2e")) {
    const char* sizes = std::getenv("QUILLMAR_BENCH_MIB");
    std::stringstream list(sizes ? sizes : "1024,128");
    for (std::string item; std::getline(list, item, ',');) rc |= run_one(base, std::stoull(item));
  }
  const char* load_mib = std::getenv("QUILLMAR_BENCH_LOAD_MIB");
  const char* idle_s = std::getenv("QUILLMAR_BENCH_IDLE_S");
  const char* load_b = std::getenv("QUILLMAR_BENCH_LOAD_DIR_B");
  if (wants("load")) rc |= under_load(base, load_b ? load_b : "", load_mib ? std::stoull(load_mib) : 512);
  if (wants("flood")) rc |= flood(base, 10'000);
  if (wants("idle")) rc |= idle(base, idle_s ? std::stoi(idle_s) : 20);
  return rc;
}
