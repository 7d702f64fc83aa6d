// An idle engine with transfers that wait for an absent peer: a test host A that trusts B, whose
// host is never started (a device switched off: its stored address on 127.0.0.1 answers
// nothing), with a client on A's engine.sock subscribed to every event kind, as the desktop's
// is. First a stretch with no transfer (the baseline, same host, same run), then the same
// stretch once three files sent to B wait queued. Reported for each: the host's CPU time (the
// run time of all its threads from /proc/<pid>/task/*/schedstat, in ns) and its context
// switches per second, summed over its threads from /proc/<pid>/task/*/status (voluntary ones
// are the wake-ups after a sleep), and the ratio of the two stretches. The host settles first
// until its dial task for B has reached the longest back-off, whose attempts every stretch then
// holds alike.
//
//   QUILLMAR_BENCH_IDLE_S    seconds of each stretch (default 60)
//   QUILLMAR_BENCH_ROUNDS    how many pairs of stretches, on one host (default 1)
//   QUILLMAR_BENCH_SETTLE_S  seconds from the host's start to the first stretch (default 75)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "host_pair.hpp"
#include "link_bench.hpp"

namespace {

using namespace bench_pair;
using weftline_protocol::cbor::Value;

using bench_link::env_or;

struct Switches {
  long voluntary = 0;
  long involuntary = 0;
  std::map<std::string, long> by_thread;  // voluntary ones, by thread id and name
};

// Summed over every thread of the process.
Switches switches_of(pid_t pid) {
  Switches s;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(task.path() / "status");
    std::string line, name;
    while (std::getline(in, line)) {
      if (line.starts_with("Name:")) name = line.substr(6);
      if (line.starts_with("voluntary_ctxt_switches:")) {
        const long v = std::stol(line.substr(24));
        s.voluntary += v;
        s.by_thread[task.path().filename().string() + " " + name] = v;
      }
      if (line.starts_with("nonvoluntary_ctxt_switches:")) s.involuntary += std::stol(line.substr(27));
    }
  }
  return s;
}

// The threads that woke in a stretch, most first.
std::string busiest(const Switches& before, const Switches& after) {
  std::vector<std::pair<long, std::string>> woke;
  for (const auto& [t, v] : after.by_thread) {
    auto it = before.by_thread.find(t);
    const long d = v - (it == before.by_thread.end() ? 0 : it->second);
    if (d > 0) woke.emplace_back(d, t);
  }
  std::sort(woke.rbegin(), woke.rend());
  std::string out;
  for (const auto& [d, t] : woke) out += fmt::format("{}{}: {}", out.empty() ? "" : ", ", t, d);
  return out;
}

// Nanoseconds on a processor, summed over every thread of the process.
double run_seconds(pid_t pid) {
  long double ns = 0;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(task.path() / "schedstat");
    long double on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return static_cast<double>(ns / 1e9L);
}

struct Stretch {
  double cpu_s = 0;
  double voluntary_per_s = 0;
  double all_per_s = 0;
  std::string threads;
};

Stretch measure(pid_t pid, std::chrono::seconds length) {
  const auto s0 = switches_of(pid);
  const double c0 = run_seconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(length);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto s1 = switches_of(pid);
  Stretch r;
  r.cpu_s = run_seconds(pid) - c0;
  r.voluntary_per_s = static_cast<double>(s1.voluntary - s0.voluntary) / secs;
  r.all_per_s = static_cast<double>(s1.voluntary - s0.voluntary + s1.involuntary - s0.involuntary) / secs;
  r.threads = busiest(s0, s1);
  return r;
}

void subscribe_all(ipc::client::Client& c) {
  std::vector<Value> kinds;
  for (std::uint64_t k = 1; k <= 12; ++k) kinds.push_back(Value::uint(k));
  auto r = weftline_async::block_on(runtime().executor(),
                                    c.call(ipc::client::Method::EventsSubscribe, {{1, Value::array(std::move(kinds))}}));
  if (!r) die("events.subscribe");
}

// Reads whatever events come until the client goes.
weftline_async::TaskHandle<void> read_events(ipc::client::EventReceiver events) {
  return weftline_async::spawn(runtime().executor(), [](ipc::client::EventReceiver rx) -> boost::asio::awaitable<void> {
    for (;;) {
      auto next = rx.recv();
      auto event = co_await std::move(next);
      if (!event) co_return;
    }
  }(std::move(events)));
}

}  // namespace

int main() {
  const std::chrono::seconds length{env_or("QUILLMAR_BENCH_IDLE_S", 60L)};
  const long rounds = env_or("QUILLMAR_BENCH_ROUNDS", 1L);
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-waiting-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const std::filesystem::path root = tmpl;
  auto [a, b] = trusting_pair(root);
  auto host = start(a);
  if (bench_host::ready_line(host.out).empty()) die("no ready line");
  auto attached = attach(a.dir);
  subscribe_all(attached.client);
  auto reader = read_events(std::move(attached.events));
  std::this_thread::sleep_for(std::chrono::seconds(env_or("QUILLMAR_BENCH_SETTLE_S", 75L)));

  std::printf("host A trusts B (switched off), a client subscribed to every event kind; %lld s a stretch\n",
              static_cast<long long>(length.count()));
  for (long round = 1; round <= rounds; ++round) {
    const auto none = measure(host.pid, length);
    std::vector<Value> ids;
    for (int i = 0; i < 3; ++i) {
      const auto src = root / fmt::format("file-{}-{}", round, i);
      std::ofstream(src) << std::string(1 << 20, static_cast<char>('a' + i));
      ids.push_back(send_file(attached.client, b.id, src));
    }
    for (const auto t0 = std::chrono::steady_clock::now();;) {
      bool queued = true;
      for (const auto& id : ids) {
        auto row = transfer_row(attached.client, id, b.id, pipc::Direction::Outgoing);
        queued = queued && row && row->state == pipc::TransferState::Queued;
      }
      if (queued) break;
      if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) die("the transfers never queued");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto waiting = measure(host.pid, length);
    const double per_minute = 60.0 / static_cast<double>(length.count());
    std::printf(
        "round %ld: no transfer: CPU %.4f s/min, %.2f wake-ups/s (%.2f switches/s); three queued for B: CPU %.4f s/min, "
        "%.2f wake-ups/s (%.2f switches/s); ratio CPU %.2f, wake-ups %.2f\n",
        round, none.cpu_s * per_minute, none.voluntary_per_s, none.all_per_s, waiting.cpu_s * per_minute,
        waiting.voluntary_per_s, waiting.all_per_s, none.cpu_s > 0 ? waiting.cpu_s / none.cpu_s : 0.0,
        none.voluntary_per_s > 0 ? waiting.voluntary_per_s / none.voluntary_per_s : 0.0);
    std::printf("  wake-ups by thread, no transfer: %s\n  three queued: %s\n", none.threads.c_str(),
                waiting.threads.c_str());
    std::fflush(stdout);
    for (const auto& id : ids) {
      (void)weftline_async::block_on(
          runtime().executor(),
          attached.client.call(ipc::client::Method::TransferCancel,
                               {{1, id}, {2, Value::text(b.id)}, {3, Value::uint(2)}}));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  weftline_async::block_on(runtime().executor(), attached.client.close());
  reader.abort();
  (void)weftline_async::block_on(runtime().executor(), reader.join());
  bench_host::stop(host);
  std::filesystem::remove_all(root);
  return 0;
}
