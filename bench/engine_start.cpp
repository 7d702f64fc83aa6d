// Engine start as a user meets it: from exec of the test host to a hello answered on its
// engine.sock, on a fresh directory and on one with 500 trusted peers and 10,000 transfer
// rows. Baselines from the same run: the host's --version (exec and library loading) and the
// open of the state directory alone. With QUILLMAR_BENCH_IDLE=<minutes> it also measures the host's
// resident size 10 s after start and after that many idle minutes, and their CPU time, then the
// CPU time of one more idle minute with a client on engine.sock subscribed to every event kind,
// as the desktop's is.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_dir.hpp"
#include "host_process.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"
#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_core/state/state.hpp"

extern char** environ;

namespace {

using namespace weftline_core;
namespace asio = boost::asio;

using namespace bench_host;

void hello(const std::filesystem::path& socket) {
  static weftline_async::Runtime rt(weftline_async::Runtime::Options{.workers = 1});
  weftline_async::block_on(rt.executor(), [](std::filesystem::path path) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto stream = ipc::endpoint::unix::connect(path, ex);
    if (!stream) std::abort();
    auto attached = ipc::client::Client::attach(std::move(*stream), std::make_shared<weftline_async::SystemClock>(ex));
    if (!attached) std::abort();
    auto answered = co_await attached->client.hello();
    if (!answered) std::abort();
    co_await attached->client.close();
  }(socket));
}

std::filesystem::path socket_of(const std::string& ready) {
  const auto at = ready.find("socket=");
  if (at == std::string::npos) std::abort();
  return ready.substr(at + 7, ready.find(' ', at) - at - 7);
}

// A client on engine.sock subscribed to every event kind, reading whatever comes, until it is
// dropped.
class Subscriber {
 public:
  explicit Subscriber(const std::filesystem::path& socket) {
    auto attached = weftline_async::block_on(rt_.executor(), open(socket));
    if (!attached) std::abort();
    client_.emplace(std::move(attached->client));
    reader_ = weftline_async::spawn(rt_.executor(), read_all(std::move(attached->events)));
  }
  ~Subscriber() {
    weftline_async::block_on(rt_.executor(), client_->close());
    reader_.abort();
    (void)weftline_async::block_on(rt_.executor(), reader_.join());
  }

 private:
  static asio::awaitable<std::optional<ipc::client::Client::Attached>> open(std::filesystem::path path) {
    auto ex = co_await asio::this_coro::executor;
    auto stream = ipc::endpoint::unix::connect(path, ex);
    if (!stream) co_return std::nullopt;
    auto attached = ipc::client::Client::attach(std::move(*stream), std::make_shared<weftline_async::SystemClock>(ex));
    if (!attached) co_return std::nullopt;
    auto greeting = attached->client.hello();
    if (!co_await std::move(greeting)) co_return std::nullopt;
    std::vector<ipc::client::Value> kinds;
    for (std::uint64_t k = 1; k <= 12; ++k) kinds.push_back(ipc::client::Value::uint(k));
    ipc::client::MapEntries params;
    params.push_back({1, ipc::client::Value::array(std::move(kinds))});
    auto subscribing = attached->client.call(ipc::client::Method::EventsSubscribe, std::move(params));
    if (!co_await std::move(subscribing)) co_return std::nullopt;
    co_return std::move(*attached);
  }
  static asio::awaitable<void> read_all(ipc::client::EventReceiver events) {
    for (;;) {
      auto next = events.recv();
      auto event = co_await std::move(next);
      if (!event) co_return;
    }
  }

  weftline_async::Runtime rt_{weftline_async::Runtime::Options{.workers = 1}};
  std::optional<ipc::client::Client> client_;
  weftline_async::TaskHandle<void> reader_;
};

void BM_HostVersion(benchmark::State& state) {
  for (auto _ : state) {
    auto p = spawn_host({"--version"});
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    ::close(p.out);
  }
}
BENCHMARK(BM_HostVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenStepped(benchmark::State& state) {
  BenchDir dir;
  populate(dir.path, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  keystore::FileKeyStore store(dir.path / "keys.cbor");
  for (auto _ : state) {
    auto opened = state::LocalState::open_stepped(dir.path, store);
    if (!opened) die(opened.error().error.message());
  }
}
BENCHMARK(BM_OpenStepped)->Args({0, 0})->Args({500, 10000})->Unit(benchmark::kMillisecond)->UseRealTime();

// From exec to a hello answered, then a stop outside the measurement.
void BM_ExecToHello(benchmark::State& state) {
  BenchDir dir;
  populate(dir.path, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto p = spawn_host({dir.path.string(), "--no-discovery"});
    hello(socket_of(ready_line(p.out)));
    state.PauseTiming();
    stop(p);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExecToHello)->Args({0, 0})->Args({500, 10000})->Unit(benchmark::kMillisecond)->UseRealTime();

long field_kb(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string l;
  while (std::getline(in, l))
    if (l.starts_with(key)) return std::stol(l.substr(key.size()));
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rest = s.substr(s.rfind(')') + 2);
  std::vector<std::string> f;
  std::string cur;
  for (char c : rest) {
    if (c == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;  // utime, stime
}

// Not a loop: one host, its size after 10 s, the CPU time of the next idle minute and its size
// after `minutes` idle minutes in all (QUILLMAR_BENCH_IDLE=<minutes>; 1 gives the 70-s figure).
void idle_figures(int minutes) {
  BenchDir dir;
  populate(dir.path, 500, 10000);
  auto p = spawn_host({dir.path.string(), "--no-discovery"});
  const auto socket = socket_of(ready_line(p.out));
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long rss10 = field_kb(p.pid, "VmRSS:");
  const double cpu0 = cpu_seconds(p.pid);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  const double cpu1 = cpu_seconds(p.pid);
  if (minutes > 1) std::this_thread::sleep_for(std::chrono::minutes(minutes - 1));
  const double cpu_all = cpu_seconds(p.pid);
  const long rss_end = field_kb(p.pid, "VmRSS:");
  std::printf("idle: VmRSS %ld kB at 10 s, %ld kB after %d idle minute(s); CPU of the first idle minute %.3f s, "
              "of all %.3f s\n",
              rss10, rss_end, minutes, cpu1 - cpu0, cpu_all - cpu0);
  std::fflush(stdout);
  {
    Subscriber desktop(socket);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // past the answers to the subscription
    const double from = cpu_seconds(p.pid);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::printf("idle: CPU of an idle minute with a client subscribed to every event kind %.3f s\n",
                cpu_seconds(p.pid) - from);
    std::fflush(stdout);
  }
  stop(p);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (const char* idle = std::getenv("QUILLMAR_BENCH_IDLE"); idle && std::atoi(idle) > 0) idle_figures(std::atoi(idle));
  return 0;
}
