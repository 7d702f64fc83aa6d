// Status round trips over engine.sock (one client, 64 at once) and in process, against a bare
// framed echo over a Unix socket with the same frames. Each benchmark reports the p50 and p99
// of single round trips in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "scripted_engine.hpp"
#include "weftline_async/join_set.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/server.hpp"

namespace {

namespace asio = boost::asio;
namespace client = weftline_core::ipc::client;
namespace ts = weftline_core::test_support;
using Clock = std::chrono::steady_clock;
using weftline_protocol::ipc::IpcMessage;

constexpr int kTrips = 2000;

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

struct Served {
  Served() {
    char tmpl[] = "/tmp/ipc-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    endpoint = {dir / "state", dir / "state" / "engine.sock"};
    auto s = weftline_core::ipc::server::listening::IpcServer::start(engine->opener(), endpoint, rt.executor(),
                                                                       {clock, {}});
    server.emplace(std::move(*s));
  }
  ~Served() {
    weftline_async::block_on(rt.executor(), server->stop());
    std::filesystem::remove_all(dir);
  }
  // Clients run on a run time of their own, as they would in other processes.
  client::Client::Attached connect() {
    auto stream = weftline_core::ipc::endpoint::unix::connect(endpoint.socket, clients.executor());
    auto a = client::Client::attach(std::move(*stream), clock);
    (void)weftline_async::block_on(clients.executor(), a->client.hello());
    return std::move(*a);
  }

  std::filesystem::path dir;
  weftline_async::Runtime clients{weftline_async::Runtime::Options{2, 1}};
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 1}};
  std::shared_ptr<weftline_async::SystemClock> clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  std::shared_ptr<ts::ScriptedEngine> engine = ts::ScriptedEngine::create(clock);
  weftline_core::ipc::endpoint::Endpoint endpoint;
  std::optional<weftline_core::ipc::server::listening::IpcServer> server;
};

asio::awaitable<std::vector<double>> status_trips(client::Client& c, int n) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto r = co_await c.call(client::Method::Status, {});
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) throw std::runtime_error(r.error().message());
  }
  co_return us;
}

void BM_StatusOverSocket(benchmark::State& state) {
  Served s;
  auto a = s.connect();
  // (The echo baseline, too, has its two ends on one run time of two workers.)
  std::vector<double> all;
  for (auto _ : state) {
    auto us = weftline_async::block_on(s.clients.executor(), status_trips(a.client, kTrips));
    all.insert(all.end(), us.begin(), us.end());
  }
  report(state, all);
}

void BM_StatusOverSocket64Clients(benchmark::State& state) {
  Served s;
  std::vector<client::Client::Attached> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(s.connect());
  std::vector<double> all;
  for (auto _ : state) {
    std::vector<weftline_async::TaskHandle<std::vector<double>>> tasks;
    for (auto& c : clients) tasks.push_back(weftline_async::spawn(s.clients.executor(), status_trips(c.client, kTrips / 20)));
    for (auto& t : tasks) {
      auto us = weftline_async::block_on(s.clients.executor(), t.join());
      all.insert(all.end(), us->begin(), us->end());
    }
  }
  report(state, all);
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Memory that 64 idle connections (after hello) add, both ends counted since the clients
// live in this process too.
void BM_SixtyFourIdleConnections(benchmark::State& state) {
  Served s;
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    std::vector<client::Client::Attached> clients;
    for (int i = 0; i < 64; ++i) clients.push_back(s.connect());
    state.counters["added_MiB"] = static_cast<double>(resident_bytes() - before) / (1024.0 * 1024.0);
  }
}

void BM_StatusInProcess(benchmark::State& state) {
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 1}};
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  auto engine = ts::ScriptedEngine::create(clock);
  auto a = client::Client::attach_local(engine->open(), rt.executor(), clock);
  (void)weftline_async::block_on(rt.executor(), a.client.hello());
  std::vector<double> all;
  for (auto _ : state) {
    auto us = weftline_async::block_on(rt.executor(), status_trips(a.client, kTrips));
    all.insert(all.end(), us.begin(), us.end());
  }
  report(state, all);
}

// The baseline: the same request and answer frames echoed over a Unix socket pair.
asio::awaitable<void> echo_server(asio::local::stream_protocol::socket s, weftline_protocol::secret::SecretBytes answer) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    std::uint8_t p[4];
    boost::system::error_code ec;
    co_await asio::async_read(s, asio::buffer(p), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::size_t n = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
    co_await asio::async_read(s, asio::buffer(buf.data(), n), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(answer.data(), answer.size()), asio::use_awaitable);
  }
}

asio::awaitable<std::vector<double>> echo_trips(asio::local::stream_protocol::socket& s,
                                                const weftline_protocol::secret::SecretBytes& request, int n) {
  std::vector<double> us;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    co_await asio::async_write(s, asio::buffer(request.data(), request.size()), asio::use_awaitable);
    std::uint8_t p[4];
    co_await asio::async_read(s, asio::buffer(p), asio::use_awaitable);
    const std::size_t len = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
    co_await asio::async_read(s, asio::buffer(buf.data(), len), asio::use_awaitable);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return us;
}

void BM_BareFramedEcho(benchmark::State& state) {
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 1}};
  asio::local::stream_protocol::socket a(rt.executor()), b(rt.executor());
  asio::local::connect_pair(a, b);
  auto request = IpcMessage{IpcMessage::Request{1, 1, {}}}.frame();
  auto answer =
      IpcMessage{IpcMessage::Response{1, ts::ScriptedEngine::status_at(5).to_value_at(5)}}.frame();
  weftline_async::spawn(rt.executor(), echo_server(std::move(b), std::move(*answer)));
  std::vector<double> all;
  for (auto _ : state) {
    auto us = weftline_async::block_on(rt.executor(), echo_trips(a, *request, kTrips));
    all.insert(all.end(), us.begin(), us.end());
  }
  report(state, all);
  a.close();
}

}  // namespace

BENCHMARK(BM_BareFramedEcho)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StatusOverSocket)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StatusOverSocket64Clients)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SixtyFourIdleConnections)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StatusInProcess)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
