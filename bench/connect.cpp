// Connecting engines on loopback: from the second test host's ready line until both hosts show
// each other as direct, against the baseline of the same run: a bare QUIC connect plus the
// Noise IK handshake between two keys in one process. The target is at most twice the baseline
// plus 10 ms. Also pairing through the API: from the pair.join answer until both hosts have
// ended the pairing, each confirming as soon as it shows the code; and 1,000 pair.invite calls
// in a row on one host (one pairing left, resident size before and after).
//
// The relayed connect is the same measure through the test relay (in this process), with no
// stored address on either side. 500 trusted peers without addresses: the host's start (spawn to
// ready line), its CPU over ten idle seconds and its resident size beside hosts with 0 and 250
// such peers, so the memory of one dial task shows and whether it stays flat. Refusals: one
// accept loop under the usual limits (60 per address a minute) serving Noise responders; the 60
// attempts it admits are full handshakes, the next 500 from the same address are refused before
// any TLS work; each side as attempts per second seen by a client that waits for each outcome.
// A registry change with 200 peers up: 200 dial tasks over a real state.db, each waiting on the
// registry after its pass; one change wakes them all, and each checks its peer's trust (one
// state.db job) before it waits again. Reported: from the change until the 200th check.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "bench_dir.hpp"
#include "free_port.hpp"
#include "host_pair.hpp"
#include "host_process.hpp"
#include "test_relay.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/engine/accept.hpp"
#include "weftline_core/engine/dbq/shared_db.hpp"
#include "weftline_core/engine/dialer.hpp"
#include "weftline_core/session/sqlite_store.hpp"
#include "weftline_core/engine/dbq/meta.hpp"
#include "weftline_core/engine/dbq/relays.hpp"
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
using namespace bench_pair;


// From B's ready line until both show the other linked `how`; A runs first. `prepare` fills
// both directories before either host starts; `more` are the hosts' extra arguments.
void connect_pair(benchmark::State& state, pipc::LinkState how, bool with_addresses,
                  const std::function<void(const Device&)>& prepare = {}, const std::vector<std::string>& more = {}) {
  for (auto _ : state) {
    BenchDir tmp;
    std::filesystem::create_directories(tmp.path / "a");
    std::filesystem::create_directories(tmp.path / "b");
    const auto a = make_device(tmp.path / "a");
    const auto b = make_device(tmp.path / "b");
    std::array<std::uint8_t, 32> rendezvous{};
    if (::getentropy(rendezvous.data(), rendezvous.size()) != 0) die("entropy");
    trust(a, b, rendezvous, with_addresses);
    trust(b, a, rendezvous, with_addresses);
    if (prepare) {
      prepare(a);
      prepare(b);
    }
    auto pa = start(a, more);
    if (bench_host::ready_line(pa.out).empty()) die("host a");
    auto ca = attach(a.dir);
    auto pb = start(b, more);
    if (bench_host::ready_line(pb.out).empty()) die("host b");
    const auto t0 = Clock::now();
    auto cb = attach(b.dir);
    while (!(linked(ca.client, b.id, how) && linked(cb.client, a.id, how))) {
      if (Clock::now() - t0 > std::chrono::seconds(60)) die("no session");
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    bench_host::stop(pb);
    bench_host::stop(pa);
  }
}

void BM_DirectConnect(benchmark::State& state) { connect_pair(state, pipc::LinkState::Direct, true); }
BENCHMARK(BM_DirectConnect)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RelayedConnect(benchmark::State& state) {
  auto relay = weftline_relay_testing::TestRelay::start(runtime().executor());
  BenchDir roots;
  const auto root = roots.path / "relay-ca.der";
  std::ofstream(root, std::ios::binary)
      .write(reinterpret_cast<const char*>(relay->ca().der().data()),
             static_cast<std::streamsize>(relay->ca().der().size()));
  const auto configure = [&](const Device& d) {
    auto opened = open_device(d.dir);
    const auto token = relay->issue_token();
    if (!engine::dbq::relay_add(opened.db, relay->url(), token, std::nullopt, 1)) die("relay_add");
  };
  connect_pair(state, pipc::LinkState::Relay, false, configure, {"--extra-root", root.string()});
}
BENCHMARK(BM_RelayedConnect)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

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


void BM_PairThroughApi(benchmark::State& state) {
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
    join_invitation(ca.client, cb.client);
    const auto t0 = Clock::now();
    confirm_pairing(ca.client, cb.client);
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
    if (i == 99) rss_100 = status_kb(pa.pid);
  }
  const long rss_1000 = status_kb(pa.pid);
  std::printf("1,000 pair.invite: %zu pairing(s) listed after; host VmRSS %ld kB after 100, %ld kB after 1,000\n",
              pairings(ca.client).size(), rss_100, rss_1000);
  bench_host::stop(pa);
}

// Not a loop: hosts with 0, 250 and 500 trusted peers that have no address (one dial task each,
// waiting), three runs each.
void many_peers_idle() {
  long rss_none = 0;
  for (const int peers : {0, 250, 500}) {
    for (int run = 0; run < 3; ++run) {
      BenchDir tmp;
      bench_host::populate(tmp.path, peers, 0);
      const auto t0 = Clock::now();
      auto p = bench_host::spawn_host({tmp.path.string(), "--no-discovery", "--listen", "127.0.0.1:0"});
      if (bench_host::ready_line(p.out).empty()) die("host");
      const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      // Settled first: the tasks' first passes are part of the start, not of idling.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const double cpu0 = cpu_seconds(p.pid);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      const double idle_ms = (cpu_seconds(p.pid) - cpu0) * 1000.0;
      const long rss = status_kb(p.pid);
      if (peers == 0 && run == 0) rss_none = rss;
      std::printf("%d trusted peers without addresses: start %.1f ms, CPU %.1f ms over 10 s idle, VmRSS %ld kB",
                  peers, start_ms, idle_ms, rss);
      if (peers > 0) std::printf(" (%.1f kB per peer over no peers)", static_cast<double>(rss - rss_none) / peers);
      std::printf("\n");
      bench_host::stop(p);
    }
  }
}

// Not a loop: handshakes admitted, then refusals over the limit, against one accept loop.
void refusals_against_handshakes() {
  auto& rt = runtime();
  auto listener = std::make_shared<quic::QuicListener>(
      quic::QuicListener::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}).value());
  const auto addr = listener->local_addr().value();
  std::array<std::uint8_t, 32> ka{}, kb{};
  ka.fill(3);
  kb.fill(4);
  const auto client_key = weftline_crypto::identity::StaticKeypair::from_private(ka);
  const auto server_key = std::make_shared<const weftline_crypto::identity::StaticKeypair>(
      weftline_crypto::identity::StaticKeypair::from_private(kb));
  auto [stop_tx, stop_rx] = weftline_async::make_watch<bool>(false);
  auto acceptor = std::make_shared<engine::accept::Acceptor>();
  acceptor->executor = rt.executor();
  acceptor->clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  acceptor->listener = listener;
  acceptor->permits = std::make_shared<weftline_async::Semaphore>(64);
  acceptor->shutdown = std::move(stop_rx);
  acceptor->handlers.session = [&rt, server_key](weftline_transport::ByteStream s, engine::net::Instant,
                                                 weftline_async::SemaphorePermit permit, quic::WindowHook) {
    asio::co_spawn(
        rt.executor(),
        [](weftline_transport::ByteStream st, weftline_async::SemaphorePermit, std::shared_ptr<const weftline_crypto::identity::StaticKeypair> own)
            -> asio::awaitable<void> {
          std::array<std::byte, 1> kind{};
          auto reading = weftline_transport::read_exact(st, kind);
          auto k = co_await std::move(reading);
          if (!k) co_return;
          auto responding = session::channel::respond(st, *own);
          auto r = co_await std::move(responding);
          if (!r) co_return;
          // Held until the initiator, done, closes.
          std::array<std::byte, 1> rest{};
          auto waiting = st.read_some(rest);
          (void)co_await std::move(waiting);
        }(std::move(s), std::move(permit), server_key),
        asio::detached);
  };
  acceptor->handlers.pairing = [](weftline_transport::ByteStream, engine::net::Instant, weftline_async::SemaphorePermit,
                                  engine::net::IpAddr) {};
  auto loop = weftline_async::spawn(rt.executor(), engine::accept::accept_loop(acceptor));

  // One attempt: connect, kind 2, the Noise IK handshake; whether it got through.
  auto attempt = [&](bool handshake) {
    return weftline_async::block_on(
        rt.executor(), [](quic::SocketAddr to, bool hs, const weftline_crypto::identity::StaticKeypair& own,
                          session::channel::Key remote) -> asio::awaitable<bool> {
          auto connecting = quic::connect(to);
          auto s = co_await std::move(connecting);
          if (!s) co_return false;
          weftline_transport::ByteStream bs(std::move(*s));
          const std::array<std::uint8_t, 1> kind{2};
          auto writing = weftline_transport::write_all(bs, std::as_bytes(std::span(kind)));
          auto w = co_await std::move(writing);
          if (!w || !hs) co_return static_cast<bool>(w);
          auto initiating = session::channel::initiate(bs, own, remote);
          auto r = co_await std::move(initiating);
          co_return static_cast<bool>(r);
        }(addr, handshake, client_key, server_key->public_key()));
  };
  auto t0 = Clock::now();
  int admitted = 0;
  for (int i = 0; i < 60; ++i) admitted += attempt(true) ? 1 : 0;
  const double handshake_s = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  int refused = 0;
  for (int i = 0; i < 500; ++i) refused += attempt(false) ? 0 : 1;
  const double refusal_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("accept loop, one address: %d of 60 handshakes at %.0f/s; %d of 500 over-limit attempts refused at %.0f/s\n",
              admitted, admitted / handshake_s, refused, refused / refusal_s);
  stop_tx.send(true);
  weftline_async::block_on(rt.executor(), listener->close());
  (void)weftline_async::block_on(rt.executor(), loop.join());
}

// Not a loop: one registry change with 200 dial tasks whose peers are up.
void registry_change_with_peers_up() {
  namespace dialer = engine::dialer;
  constexpr int kPeers = 200;
  auto& rt = runtime();
  BenchDir tmp;
  bench_host::populate(tmp.path, kPeers, 0);
  auto db = std::make_shared<engine::dbq::SharedStateDb>(std::move(open_device(tmp.path).db));
  auto changes = weftline_async::make_watch<std::uint64_t>(0);
  auto stop = weftline_async::make_watch<bool>(false);
  auto& changes_tx = changes.first;
  auto& stop_tx = stop.first;
  auto checks = std::make_shared<std::atomic<int>>(0);
  auto seams = std::make_shared<dialer::DialSeams>();
  seams->clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  seams->executor = rt.executor();
  seams->shutdown = [&stop_tx] { return stop_tx.subscribe(); };
  seams->changes = [&changes_tx] { return changes_tx.subscribe(); };
  seams->trust = [pool = rt.blocking_executor(), db, checks](std::string peer) -> asio::awaitable<dialer::Trust> {
    session::sqlite_store::SqlitePeerStore store(pool, db);
    auto checking = store.trusted_static_key(std::move(peer));
    auto got = co_await std::move(checking);
    checks->fetch_add(1);
    if (!got) co_return dialer::Trust::Unknown;
    co_return *got ? dialer::Trust::Trusted : dialer::Trust::NotTrusted;
  };
  seams->is_up = [](const std::string&) { return true; };
  seams->set_connecting = [](const std::string&, bool) { return false; };
  seams->publish = [](const std::string&) {};
  std::vector<weftline_async::TaskHandle<void>> tasks;
  for (int i = 1; i <= kPeers; ++i)
    tasks.push_back(weftline_async::spawn(
        rt.executor(), dialer::dial_loop(seams, fmt::format("{:032d}", i), std::make_shared<weftline_async::Notify>())));
  const auto wait_for = [&](int n) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (checks->load() < n) {
      if (Clock::now() > until) die("trust checks missing");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  wait_for(kPeers);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto t0 = Clock::now();
  changes_tx.send(1);
  wait_for(2 * kPeers);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("one registry change, %d peers up: %d trust checks in %.1f ms\n", kPeers, checks->load() - kPeers, ms);
  stop_tx.send(true);
  for (auto& t : tasks) (void)weftline_async::block_on(rt.executor(), t.join());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  invites_in_a_row();
  many_peers_idle();
  refusals_against_handshakes();
  registry_change_with_peers_up();
  return 0;
}
