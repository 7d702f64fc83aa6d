// Connecting engines on loopback: from the second test host's ready line until both hosts show
// each other as direct, against the baseline of the same run: a bare QUIC connect plus the
// Noise IK handshake between two keys in one process. The target is at most twice the baseline
// plus 10 ms. Also pairing through the API: from the pair.join answer until both hosts have
// ended the pairing, each confirming as soon as it shows the code; and 1,000 pair.invite calls
// in a row on one host (one pairing left, resident size before and after).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "bench_dir.hpp"
#include "free_port.hpp"
#include "host_process.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"
#include "weftline_core/session/channel.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_transport/quic.hpp"

namespace {

using namespace weftline_core;
namespace asio = boost::asio;
namespace quic = weftline_transport::quic;
namespace pipc = weftline_protocol::ipc;
using bench_host::die;
using Clock = std::chrono::steady_clock;

weftline_async::Runtime& runtime() {
  static weftline_async::Runtime rt(weftline_async::Runtime::Options{.workers = 2});
  return rt;
}

struct Device {
  std::filesystem::path dir;
  std::string id;
  std::string key_hex;
  std::uint16_t port = 0;
};

Device make_device(const std::filesystem::path& dir) {
  keystore::FileKeyStore store(dir / "keys.cbor");
  auto opened = state::LocalState::open_stepped(dir, store);
  if (!opened) die(opened.error().error.message());
  Device d{dir, weftline_crypto::identity::peer_id(opened->identity.public_key()), {}, test_ports::free_udp_port()};
  if (d.port == 0) die("no free port");
  for (auto b : opened->identity.public_key()) d.key_hex += fmt::format("{:02x}", b);
  return d;
}

void trust(const Device& at, const Device& peer) {
  keystore::FileKeyStore store(at.dir / "keys.cbor");
  auto opened = state::LocalState::open_stepped(at.dir, store);
  if (!opened) die(opened.error().error.message());
  auto r = opened->db.connection().execute_batch(fmt::format(
      "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES ('{0}', x'{1}', 'Peer', "
      "'trusted', 1); INSERT INTO peer_addresses(peer_id, address, source) VALUES ('{0}', '127.0.0.1:{2}', "
      "'pairing');",
      peer.id, peer.key_hex, peer.port));
  if (!r) die(r.error().text);
}

// Whether the host on `dir` shows `peer` as direct.
bool direct(ipc::client::Client& c, const std::string& peer) {
  auto r = weftline_async::block_on(runtime().executor(), c.call(ipc::client::Method::PeerList, {}));
  if (!r || !*r || !(**r).as_map()) return false;
  for (const auto& e : *(**r).as_map()) {
    if (e.key != 1 || !e.value.as_array()) continue;
    for (const auto& v : *e.value.as_array()) {
      auto info = pipc::PeerInfo::from_value(v, 1);
      if (info && info->peer_id.text == peer) return info->link == pipc::LinkState::Direct;
    }
  }
  return false;
}

ipc::client::Client::Attached attach(const std::filesystem::path& dir) {
  auto& rt = runtime();
  auto stream = ipc::endpoint::unix::connect((dir / "engine.sock").string(), rt.executor());
  if (!stream) die("connect to engine.sock");
  auto attached =
      ipc::client::Client::attach(std::move(*stream), std::make_shared<weftline_async::SystemClock>(rt.executor()));
  if (!attached) die("attach");
  if (!weftline_async::block_on(rt.executor(), attached->client.hello())) die("hello");
  return std::move(*attached);
}

bench_host::Process start(const Device& d) {
  return bench_host::spawn_host(
      {d.dir.string(), "--no-discovery", "--listen", "127.0.0.1:" + std::to_string(d.port)});
}

void BM_DirectConnect(benchmark::State& state) {
  for (auto _ : state) {
    BenchDir tmp;
    std::filesystem::create_directories(tmp.path / "a");
    std::filesystem::create_directories(tmp.path / "b");
    const auto a = make_device(tmp.path / "a");
    const auto b = make_device(tmp.path / "b");
    trust(a, b);
    trust(b, a);
    auto pa = start(a);
    if (bench_host::ready_line(pa.out).empty()) die("host a");
    auto ca = attach(a.dir);
    auto pb = start(b);
    if (bench_host::ready_line(pb.out).empty()) die("host b");
    const auto t0 = Clock::now();
    auto cb = attach(b.dir);
    while (!(direct(ca.client, b.id) && direct(cb.client, a.id))) {
      if (Clock::now() - t0 > std::chrono::seconds(30)) die("no direct session");
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    bench_host::stop(pb);
    bench_host::stop(pa);
  }
}
BENCHMARK(BM_DirectConnect)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BareQuicAndNoise(benchmark::State& state) {
  auto& rt = runtime();
  auto listener = quic::QuicListener::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  if (!listener) die("bind");
  const auto addr = listener->local_addr().value();
  std::array<std::uint8_t, 32> ka{}, kb{};
  ka.fill(1);
  kb.fill(2);
  const auto a = weftline_crypto::identity::StaticKeypair::from_private(ka);
  const auto b = weftline_crypto::identity::StaticKeypair::from_private(kb);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto server = weftline_async::spawn(rt.executor(), [](quic::QuicListener& l,
                                                          const weftline_crypto::identity::StaticKeypair& own)
                                                           -> asio::awaitable<bool> {
      auto next = co_await l.accept();
      if (!next) co_return false;
      auto accepting = quic::accept_stream(std::move(*next));
      auto s = co_await std::move(accepting);
      if (!s) co_return false;
      weftline_transport::ByteStream bs(std::move(*s));
      auto responding = session::channel::respond(bs, own);
      auto r = co_await std::move(responding);
      // Held until the initiator, done, closes: dropping it first could lose the last message.
      std::array<std::byte, 1> rest{};
      auto reading = bs.read_some(rest);
      (void)co_await std::move(reading);
      co_return static_cast<bool>(r);
    }(*listener, b));
    const bool ok = weftline_async::block_on(
        rt.executor(), [](quic::SocketAddr to, const weftline_crypto::identity::StaticKeypair& own,
                          session::channel::Key remote) -> asio::awaitable<bool> {
          auto connecting = quic::connect(to);
          auto s = co_await std::move(connecting);
          if (!s) {
            std::fprintf(stderr, "bench: baseline connect: %s\n", s.error().display().c_str());
            co_return false;
          }
          weftline_transport::ByteStream bs(std::move(*s));
          auto initiating = session::channel::initiate(bs, own, remote);
          auto r = co_await std::move(initiating);
          if (!r) std::fprintf(stderr, "bench: baseline handshake: %s\n", r.error().display().c_str());
          co_return static_cast<bool>(r);
        }(addr, a, b.public_key()));
    const bool served = weftline_async::block_on(rt.executor(), server.join()).value_or(false);
    if (!ok) die("baseline: initiator failed");
    if (!served) die("baseline: responder failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  weftline_async::block_on(rt.executor(), listener->close());
}
BENCHMARK(BM_BareQuicAndNoise)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);


// The pairings a host lists: handle bytes and state.
std::vector<pipc::PairingInfo> pairings(ipc::client::Client& c) {
  auto r = weftline_async::block_on(runtime().executor(), c.call_with_result(ipc::client::Method::PairList, {}));
  std::vector<pipc::PairingInfo> out;
  const auto* list = r ? r->as_array() : nullptr;
  if (!list) return out;
  for (const auto& v : *list)
    if (auto info = pipc::PairingInfo::from_value(v, 0)) out.push_back(*info);
  return out;
}

const weftline_protocol::cbor::Value* field(const weftline_protocol::cbor::Value& v, std::uint64_t key) {
  const auto* m = v.as_map();
  if (!m) return nullptr;
  for (const auto& e : *m)
    if (e.key == key) return &e.value;
  return nullptr;
}

long rss_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

void BM_PairThroughApi(benchmark::State& state) {
  using weftline_protocol::cbor::Value;
  auto& rt = runtime();
  std::vector<double> ms;
  for (auto _ : state) {
    BenchDir tmp;
    std::filesystem::create_directories(tmp.path / "a");
    std::filesystem::create_directories(tmp.path / "b");
    const auto a = make_device(tmp.path / "a");
    const auto b = make_device(tmp.path / "b");
    auto pa = start(a);
    if (bench_host::ready_line(pa.out).empty()) die("host a");
    auto pb = start(b);
    if (bench_host::ready_line(pb.out).empty()) die("host b");
    auto ca = attach(a.dir);
    auto cb = attach(b.dir);
    auto invited = weftline_async::block_on(
        rt.executor(), ca.client.call_with_result(ipc::client::Method::PairInvite, {{1, Value::uint(60)}}));
    if (!invited || !field(*invited, 2) || !field(*invited, 2)->as_text()) die("pair.invite");
    auto joined = weftline_async::block_on(
        rt.executor(),
        cb.client.call_with_result(ipc::client::Method::PairJoin, {{1, Value::text(*field(*invited, 2)->as_text())}}));
    if (!joined) die("pair.join");
    const auto t0 = Clock::now();
    bool confirmed_a = false, confirmed_b = false, ended_a = false, ended_b = false;
    while (!(ended_a && ended_b)) {
      if (Clock::now() - t0 > std::chrono::seconds(30)) die("pairing did not end");
      for (auto [client, confirmed, ended] : {std::tuple{&ca.client, &confirmed_a, &ended_a},
                                              std::tuple{&cb.client, &confirmed_b, &ended_b}}) {
        if (*ended) continue;
        const auto list = pairings(*client);
        if (*confirmed && list.empty()) *ended = true;
        for (const auto& p : list) {
          if (*confirmed || p.state != pipc::PairingState::Sas) continue;
          auto r = weftline_async::block_on(
              rt.executor(),
              client->call(ipc::client::Method::PairConfirm,
                           {{1, Value::bytes(std::span<const std::uint8_t>(p.handle.bytes))}, {2, Value::boolean(true)}}));
          if (!r) die("pair.confirm");
          *confirmed = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(took);
    ms.push_back(took * 1000.0);
    bench_host::stop(pb);
    bench_host::stop(pa);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[(ms.size() * 95) / 100 - (ms.size() * 95 % 100 == 0 ? 1 : 0)];
}
BENCHMARK(BM_PairThroughApi)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Not a loop: 1,000 invitations in a row on one host.
void invites_in_a_row() {
  using weftline_protocol::cbor::Value;
  auto& rt = runtime();
  BenchDir tmp;
  std::filesystem::create_directories(tmp.path / "a");
  const auto a = make_device(tmp.path / "a");
  auto pa = start(a);
  if (bench_host::ready_line(pa.out).empty()) die("host a");
  auto ca = attach(a.dir);
  long rss_100 = 0;
  for (int i = 0; i < 1000; ++i) {
    auto r = weftline_async::block_on(rt.executor(),
                                      ca.client.call_with_result(ipc::client::Method::PairInvite, {{1, Value::uint(60)}}));
    if (!r) die("pair.invite");
    if (i == 99) rss_100 = rss_kb(pa.pid);
  }
  const long rss_1000 = rss_kb(pa.pid);
  std::printf("1,000 pair.invite: %zu pairing(s) listed after; host VmRSS %ld kB after 100, %ld kB after 1,000\n",
              pairings(ca.client).size(), rss_100, rss_1000);
  bench_host::stop(pa);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  invites_in_a_row();
  return 0;
}
