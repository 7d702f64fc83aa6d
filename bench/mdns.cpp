// LAN discovery: tag matching, the cost of hostile datagrams in the browser, and (as root, in
// network namespaces this program makes) start time, announcement-to-Seen latency beside a
// plain multicast datagram, idle CPU and a flood of hostile datagrams.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "mdns/cache.hpp"
#include "mdns/packet.hpp"
#include "netns_harness.hpp"
#include "weftline_crypto/derive.hpp"
#include "weftline_discovery/matcher.hpp"

namespace {

using namespace weftline_discovery;
namespace nn = quillmar_test::netns;
using namespace std::chrono_literals;

// The index is spread over the first two bytes, low byte first, so each of up to 65,536 peers gets
// its own secret. For i = 499 (0x1F3) the bytes are 0xF3 and 0x01; with one byte alone, peers 0
// and 256 would share a secret and so a tag.
std::vector<matcher::PeerSecret> peers(int n) {
  std::vector<matcher::PeerSecret> out;
  for (int i = 0; i < n; ++i) {
    std::array<std::uint8_t, 32> s{};
    s[0] = static_cast<std::uint8_t>(i);
    s[1] = static_cast<std::uint8_t>(i >> 8);
    out.push_back({"peer" + std::to_string(i), matcher::DiscoverySecret(s)});
  }
  return out;
}

// This is 100 seconds into hour 490000, so kNow / 3600 gives 490000 and the baseline's loop covers
// hours 489999 to 490001. A fixed time keeps an hour change from falling inside a run.
constexpr std::uint64_t kNow = 490000ull * 3600 + 100;

// The baseline: what 500 peers' tags for three hours cost.
void BM_DiscoveryTag1500(benchmark::State& state) {
  auto ps = peers(500);
  for (auto _ : state) {
    for (const auto& p : ps) {
      for (std::uint64_t h = kNow / 3600 - 1; h <= kNow / 3600 + 1; ++h) {
        benchmark::DoNotOptimize(weftline_crypto::derive::discovery_tag(p.secret.bytes(), h));
      }
    }
  }
}
BENCHMARK(BM_DiscoveryTag1500)->Unit(benchmark::kMillisecond);

// The first lookup of an hour derives the 1,500 tags; the last peer's tag is looked up.
void BM_TagTableFirstLookup500(benchmark::State& state) {
  const std::string tag = *weftline_crypto::derive::discovery_tag(peers(500).back().secret.bytes(), kNow / 3600);
  for (auto _ : state) {
    // The table is rebuilt untimed in every iteration. A table kept from the previous iteration
    // would already hold this hour's tags, and the figure would be that of a later lookup.
    state.PauseTiming();
    matcher::TagTable t(peers(500));
    state.ResumeTiming();
    benchmark::DoNotOptimize(t.lookup(tag, kNow));
  }
}
BENCHMARK(BM_TagTableFirstLookup500)->Unit(benchmark::kMillisecond);

void BM_TagTableLaterLookup500(benchmark::State& state) {
  const std::string tag = *weftline_crypto::derive::discovery_tag(peers(500).back().secret.bytes(), kNow / 3600);
  // One untimed lookup at the same kNow fills the table first, so the timed loop pays for no
  // derivation.
  matcher::TagTable t(peers(500));
  (void)t.lookup(tag, kNow);
  for (auto _ : state) benchmark::DoNotOptimize(t.lookup(tag, kNow));
}
BENCHMARK(BM_TagTableLaterLookup500)->Unit(benchmark::kMicrosecond);

// One hostile datagram through the parser and the cache: malformed bytes, a foreign instance's
// announcement, a query. The cache is full of foreign names after the first 1,024.
void BM_HostileDatagram(benchmark::State& state) {
  namespace m = mdns;
  // The fixed seed gives the same datagrams in each run, which keeps results comparable.
  std::minstd_rand rng(1);
  std::vector<std::vector<std::uint8_t>> grams;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "f" + std::to_string(i);
    if (i % 3 == 0) {
      // Random datagrams are 12 to 211 bytes long, so each has room for at least a DNS header's 12
      // bytes and the parser gets past a bare length check.
      std::vector<std::uint8_t> b(12 + rng() % 200);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      grams.push_back(std::move(b));
    } else if (i % 3 == 1) {
      const std::string full = name + "._quillmar._udp.local.";
      // 0x8400 has DNS's response bit (0x8000) set, which is what lets this message through
      // is_response() to the cache. The query built further down has flags 0, so it costs a parse
      // and nothing more.
      m::Message msg{0, 0x8400, {}, {}, {}, {}};
      msg.answers.push_back({"_quillmar._udp.local.", m::kTypePtr, m::kClassIn, false, 4500, m::Ptr{full}});
      msg.answers.push_back({full, m::kTypeSrv, m::kClassIn, true, 120, m::Srv{0, 0, 4433, name + ".local."}});
      msg.answers.push_back({full, m::kTypeTxt, m::kClassIn, true, 4500, m::Txt{{"v=1", "t=aaaaaaaaaaaaaaaa"}}});
      msg.answers.push_back({name + ".local.", m::kTypeA, m::kClassIn, true, 120, boost::asio::ip::make_address("192.0.2.1")});
      grams.push_back(*m::build(msg));
    } else {
      grams.push_back(*m::build(m::Message{0, 0, {{"_quillmar._udp.local.", m::kTypePtr, m::kClassIn, false}}, {}, {}, {}}));
    }
  }
  m::Cache cache("_quillmar._udp.local.", m::CacheLimits{}, 1);
  // The time never advances, so no record reaches the end of its TTL during the run and the loop
  // measures insertion without expiry.
  m::Time now{};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& g = grams[i++ % grams.size()];
    auto msg = m::parse(g);
    // Malformed datagrams stop at msg and queries at is_response(). The results are then drained
    // every time, because otherwise they could pile up over the iterations and distort the timing.
    if (msg && msg->is_response()) cache.add(*msg, 1, now);
    while (cache.take_result()) {
    }
  }
  state.counters["instances"] = static_cast<double>(cache.instance_count());
}
BENCHMARK(BM_HostileDatagram);

// ---- in network namespaces (root) ----

std::optional<std::int64_t> stamp_of(const std::string& line) {
  // The last " @" is taken, so an earlier one inside the line's own text does no harm. "ready
  // @1500" gives 1500; callers divide by 1000 to get milliseconds, so stamps count microseconds.
  const auto at = line.rfind(" @");
  if (at == std::string::npos) return std::nullopt;
  return std::stoll(line.substr(at + 2));
}

// Takes its own copy to sort and picks the nearest rank. With 20 values, p = 0.95 gives 0.95 * 19
// + 0.5 = 18.55, hence index 18, the 19th smallest; p = 1.0 gives the maximum. An empty set gives
// 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// On false the benchmark is already marked as skipped and the caller must just return. The stamp
// variable has to be set before any probe is created, since callers dereference stamp_of() without
// a check and need a stamp on every line they time.
bool ready_for_netns(benchmark::State& state, nn::Pair& pair) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return false;
  }
  if (auto why = pair.make()) {
    state.SkipWithError(why->c_str());
    return false;
  }
  ::setenv("QUILLMAR_PROBE_STAMP", "1", 1);
  return true;
}

const std::string kSecretA(64, '1');
const std::string kSecretB(64, '2');

void BM_NetnsStartAndSeen(benchmark::State& state) {
  nn::Pair pair;
  if (!ready_for_netns(state, pair)) return;
  std::vector<double> start_ms, seen_ms, plain_ms;
  for (auto _ : state) {
    // A stays up for all 20 runs while B is started anew in each, so every sample is a fresh B
    // being found by a running A.
    nn::Probe a(pair.a, {"discovery", "4433", kSecretA, "peer-b=" + kSecretB});
    if (!a.expect("^ready")) return state.SkipWithError("A did not start");
    for (int run = 0; run < 20; ++run) {
      nn::Probe b(pair.b, {"discovery", "5544", kSecretB, "peer-a=" + kSecretA});
      auto starting = b.expect("^starting");
      auto ready = b.expect("^ready");
      auto seen = a.expect("^seen peer-b", 5s);
      if (!starting || !ready || !seen) return state.SkipWithError("no Seen");
      // Both stamps here come from B. The next figure subtracts B's start from A's sighting, which
      // works because the two probes are separated by network namespace only and share the host's
      // clock.
      start_ms.push_back(static_cast<double>(*stamp_of(*ready) - *stamp_of(*starting)) / 1000.0);
      seen_ms.push_back(static_cast<double>(*stamp_of(*seen) - *stamp_of(*starting)) / 1000.0);
      // A must report B gone before the next run starts, or the next "seen" would not stand for a
      // new discovery.
      b.send("quit");
      (void)a.expect("^gone peer-b", 5s);
    }
  }
  // The baseline: one plain multicast datagram from B to A, through the same probes' output.
  {
    nn::Probe a(pair.a, {"raw"});
    nn::Probe b(pair.b, {"raw"});
    if (!a.expect("^ready") || !b.expect("^ready")) return state.SkipWithError("raw probes did not start");
    for (int run = 0; run < 20; ++run) {
      b.send("send 224.0.0.251 5353 000084000000000000000000");
      auto sent = b.expect("^sent");
      auto got = a.expect("^dgram 192\\.0\\.2\\.2 ", 5s);
      if (!sent || !got) return state.SkipWithError("no datagram");
      plain_ms.push_back(static_cast<double>(*stamp_of(*got) - *stamp_of(*sent)) / 1000.0);
    }
  }
  state.counters["start_p50_ms"] = percentile(start_ms, 0.5);
  state.counters["start_max_ms"] = percentile(start_ms, 1.0);
  state.counters["seen_p50_ms"] = percentile(seen_ms, 0.5);
  state.counters["seen_p95_ms"] = percentile(seen_ms, 0.95);
  state.counters["plain_p50_ms"] = percentile(plain_ms, 0.5);
  state.counters["plain_p95_ms"] = percentile(plain_ms, 0.95);
}
// One iteration is enough because the body repeats its own measurements; the results are the
// counters, not the framework's time.
BENCHMARK(BM_NetnsStartAndSeen)->Iterations(1)->Unit(benchmark::kMillisecond);

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses may itself hold spaces or brackets, so fields are counted from
  // the last ')'. Skipping ") " lands on field 3, which is why i starts at 3; utime and stime are
  // fields 14 and 15, in clock ticks. At 100 ticks a second, 250 ticks are 2.5 s. The process must
  // still be alive.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The kernel gives this value in KiB, and std::stod stops at the unit: 20480 kB becomes 20
    // MiB.
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_NetnsIdle(benchmark::State& state) {
  nn::Pair pair;
  if (!ready_for_netns(state, pair)) return;
  const char* env = std::getenv("QUILLMAR_BENCH_IDLE_SECS");
  const int secs = env ? std::atoi(env) : 60;
  for (auto _ : state) {
    nn::Probe a(pair.a, {"discovery", "4433", kSecretA, "peer-b=" + kSecretB});
    nn::Probe b(pair.b, {"discovery", "5544", kSecretB, "peer-a=" + kSecretA});
    if (!a.expect("^seen peer-b", 5s)) return state.SkipWithError("no Seen");
    std::this_thread::sleep_for(10s);  // past the start-up queries (1, 2, 4 s)
    // Only the difference counts, which leaves out B's start-up work. The counter is the total
    // over the whole interval: 30 ms over 60 s is 0.05% of one core.
    const double before = cpu_seconds(b.pid());
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    state.counters["idle_cpu_ms"] = (cpu_seconds(b.pid()) - before) * 1000.0;
    state.counters["idle_secs"] = secs;
  }
}
BENCHMARK(BM_NetnsIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NetnsFlood(benchmark::State& state) {
  nn::Pair pair;
  if (!ready_for_netns(state, pair)) return;
  for (auto _ : state) {
    nn::Probe b(pair.b, {"backend"});
    nn::Probe flooder(pair.a, {"raw"});
    // The asker is a probe of its own, so its question and the awaited answer stay apart from the
    // flooder's commands and output.
    nn::Probe asker(pair.a, {"raw"});
    if (!b.expect("^ready") || !flooder.expect("^ready") || !asker.expect("^ready")) {
      return state.SkipWithError("probes did not start");
    }
    b.send("publish 00000000000000bb aaaaaaaaaaaaaaaa 5544");
    std::this_thread::sleep_for(3s);
    // Read after the pause, so memory taken for publishing is not counted as growth caused by the
    // flood.
    const double rss_before = rss_mib(b.pid());
    flooder.send("flood 10 20000");
    std::this_thread::sleep_for(5s);
    // A legacy query in the middle of the flood, answered by unicast to its port.
    asker.send("ask 224.0.0.251 123400000001000000000000095f7175696c6c6d6172045f756470056c6f63616c00000c0001");
    auto sent = asker.expect("^sent");
    auto answer = asker.expect("^dgram 192\\.0\\.2\\.2 5353 192\\.0\\.2\\.1 ", 5s);
    auto done = flooder.expect("^flooded", 30s);
    state.counters["rss_growth_mib"] = rss_mib(b.pid()) - rss_before;
    // -1 marks a query that got no answer in time, which 0 could not be told from a very fast one.
    state.counters["answer_ms"] = sent && answer ? static_cast<double>(*stamp_of(*answer) - *stamp_of(*sent)) / 1000.0 : -1;
    if (done) {
      // Skips the eight characters of "flooded " to reach the count and the duration in
      // milliseconds. 200000 datagrams in 10000 ms give 20000 per second.
      std::istringstream words(done->substr(8));
      double count = 0, ms = 1;
      words >> count >> ms;
      state.counters["flooded"] = count;
      state.counters["flood_rate_per_s"] = count * 1000.0 / ms;
    }
  }
}
BENCHMARK(BM_NetnsFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Without root the three namespace benchmarks report an error and the others still run.
BENCHMARK_MAIN();
