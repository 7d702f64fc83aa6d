// The engine API over engine.sock against the test host: the status round trip from one client
// and from 64 at once, beside events.unsubscribe (framing and dispatch only) as the baseline of
// the same run; a peer.list page of 100 over 500 stored peers; and the host's resident size
// after 1,000 and after 100,000 mixed requests, refused ones included; and a transfer.list page
// of 100 over 10,000 finished transfers per direction, on a host of its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "bench_dir.hpp"
#include "host_process.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"

namespace {

using namespace bench_host;
namespace asio = boost::asio;
namespace client = weftline_core::ipc::client;
using client::Method;
using weftline_protocol::cbor::Value;
using Clock = std::chrono::steady_clock;

constexpr int kPeers = 500;
constexpr std::size_t kClients = 64;

constexpr int kTransfersPerDirection = 10000;

struct World {
  explicit World(int transfers = 0) {
    populate(dir.path, kPeers, transfers, transfers);
    host = spawn_host({"--no-daemon", "--no-discovery", dir.path.string()});
    const auto ready = ready_line(host.out);
    const auto at = ready.find("socket=");
    if (at == std::string::npos) die("the host did not start");
    socket = ready.substr(at + 7, ready.find(' ', at) - at - 7);
    for (std::size_t i = 0; i < kClients; ++i) clients.push_back(connect());
  }
  ~World() { stop(host); }

  std::unique_ptr<client::Client::Attached> connect() {
    auto stream = ipc::endpoint::unix::connect(socket, rt.executor());
    if (!stream) die("connect");
    auto attached = client::Client::attach(std::move(*stream), clock);
    if (!attached) die("attach");
    auto c = std::make_unique<client::Client::Attached>(std::move(*attached));
    if (!weftline_async::block_on(rt.executor(), c->client.hello())) die("hello");
    return c;
  }

  long rss_kb() const {
    std::ifstream f("/proc/" + std::to_string(host.pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
  }

  BenchDir dir;
  Process host;
  std::string socket;
  weftline_async::Runtime rt{weftline_async::Runtime::Options{.workers = 2}};
  std::shared_ptr<weftline_async::SystemClock> clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  std::vector<std::unique_ptr<client::Client::Attached>> clients;
};

World& world() {
  static World w;
  return w;
}

World& transfer_world() {
  static World w(kTransfersPerDirection);
  return w;
}

double p99_us(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() * 99 / 100];
}

// One client's round trips of one method; p99 in microseconds as a counter.
void one_client(benchmark::State& state, Method method, weftline_protocol::ipc::MapEntries params,
                World& w = world()) {
  auto& c = w.clients.front()->client;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = weftline_async::block_on(w.rt.executor(), c.call(method, params));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) state.SkipWithError("request failed");
  }
  state.counters["p99_us"] = p99_us(samples);
}

void BM_Unsubscribe(benchmark::State& state) { one_client(state, Method::EventsUnsubscribe, {}); }
void BM_Status(benchmark::State& state) { one_client(state, Method::Status, {}); }
void BM_PeerListPage(benchmark::State& state) { one_client(state, Method::PeerList, {{10, Value::uint(100)}}); }
// Both directions, finished ones included: every row of both tables is a candidate.
void BM_TransferListPage(benchmark::State& state) {
  one_client(state, Method::TransferList, {{3, Value::boolean(true)}, {10, Value::uint(100)}}, transfer_world());
}

asio::awaitable<double> timed(client::Client& c, Method method) {
  const auto t0 = Clock::now();
  auto r = co_await c.call(method, {});
  if (!r) die("request failed");
  co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Every one of the 64 clients sends one request at the same moment; each iteration waits for
// all 64 answers.
void sixty_four(benchmark::State& state, Method method) {
  auto& w = world();
  std::vector<double> samples;
  for (auto _ : state) {
    std::vector<weftline_async::TaskHandle<double>> tasks;
    for (auto& c : w.clients) tasks.push_back(weftline_async::spawn(w.rt.executor(), timed(c->client, method)));
    for (auto& t : tasks) {
      auto r = weftline_async::block_on(w.rt.executor(), t.join());
      if (!r) die("join");
      samples.push_back(*r);
    }
  }
  state.counters["p99_us"] = p99_us(samples);
}

void BM_Unsubscribe64(benchmark::State& state) { sixty_four(state, Method::EventsUnsubscribe); }
void BM_Status64(benchmark::State& state) { sixty_four(state, Method::Status); }

BENCHMARK(BM_Unsubscribe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Status)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unsubscribe64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Status64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerListPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransferListPage)->Unit(benchmark::kMicrosecond);

// Mixed requests, refused ones included: the host's resident size must not keep growing.
void rss_figures() {
  auto& w = world();
  auto& c = w.clients.front()->client;
  auto mixed = [&](int n) {
    for (int i = 0; i < n; ++i) {
      weftline_protocol::ipc::MapEntries p;
      Method m = Method::Status;
      switch (i % 5) {
        case 0: m = Method::Status; break;
        case 1: m = Method::PeerList; p.push_back({10, Value::uint(10)}); break;
        case 2: m = Method::PeerGet; p.push_back({1, Value::text("x")}); break;  // refused
        case 3: m = Method::RelayList; break;
        default: m = Method::TransferExport; break;  // refused as unknown
      }
      (void)weftline_async::block_on(w.rt.executor(), c.call(m, std::move(p)));
    }
  };
  mixed(1000);
  const long after_first = w.rss_kb();
  mixed(99000);
  const long after_all = w.rss_kb();
  std::printf("host RSS after 1,000 requests: %ld kB; after 100,000: %ld kB (growth %ld kB)\n", after_first,
              after_all, after_all - after_first);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  rss_figures();
  benchmark::Shutdown();
  return 0;
}
