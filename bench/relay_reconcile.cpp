// The relay reconcile pass over a real state.db of 500 trusted peers, each supplying a relay,
// and 20 configured relays (520 listeners): an unchanged pass beside `db::dbq::relay_setup` alone,
// the query every pass starts with, in the same run. An unchanged pass publishes nothing: the
// relay events seen during the timed passes are reported as the counter "events".
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <thread>

#include "bench_dir.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/db/dbq/relays.hpp"
#include "weftline_core/engine/relay.hpp"

namespace {

namespace db = weftline_core::db;
namespace engine = weftline_core::engine;
namespace relay = engine::relay;
using namespace std::chrono_literals;

constexpr int kPeers = 500;
constexpr int kConfigured = 20;

struct FixedWall : weftline_core::transfer::model::Clock {
  std::int64_t now_ms() const override { return 1'800'000'000'000; }
};

// Fills state.db: trusted peers with a rendezvous key and a supplied relay each, and the
// configured relays. Every URL points at a closed port, so listeners fail once and back off on
// a clock that never moves.
void fill(weftline_core::db::StateDb& db) {
  auto& c = db.connection();
  if (!c.execute_batch("BEGIN")) std::abort();
  for (int i = 0; i < kPeers; ++i) {
    const auto id = fmt::format("{:032x}", i + 1);
    const auto url = fmt::format("wss://127.0.0.1:1/p{}", i);
    if (!c.execute_batch(fmt::format("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at, "
                                     "supplied_relay_url) VALUES ('{}', x'{:064x}', 'Peer', 'trusted', {}, '{}')",
                                     id, i + 1, i + 1, url)))
      std::abort();
    std::array<std::uint8_t, 32> key{};
    key.fill(static_cast<std::uint8_t>(i));
    std::array<std::uint8_t, 24> token{};
    token.fill(static_cast<std::uint8_t>(i + 1));
    auto sealed_key = db.seal("peers", "relay_rendezvous_key_enc", id, key);
    auto sealed_token = db.seal("peers", "supplied_relay_token_enc", id, token);
    if (!sealed_key || !sealed_token) std::abort();
    auto st = c.prepare("UPDATE peers SET relay_rendezvous_key_enc = ?1, supplied_relay_token_enc = ?2 WHERE peer_id = ?3");
    if (!st || !st->bind(1, std::span<const std::uint8_t>(*sealed_key)) ||
        !st->bind(2, std::span<const std::uint8_t>(*sealed_token)) || !st->bind(3, std::string_view(id)) ||
        !st->execute())
      std::abort();
  }
  if (!c.execute_batch("COMMIT")) std::abort();
  for (int i = 0; i < kConfigured; ++i) {
    std::array<std::uint8_t, 24> token{};
    token.fill(static_cast<std::uint8_t>(200 + i));
    if (!db::dbq::relay_add(db, fmt::format("wss://127.0.0.1:1/c{}", i), token, false, 1)) std::abort();
  }
}

struct Setup {
  weftline_async::Runtime rt{{.workers = 2}};
  BenchDir dir;
  std::shared_ptr<relay::RelayEngine> engine = std::make_shared<relay::RelayEngine>();
  engine::events::Client client;

  Setup() {
    std::array<std::uint8_t, 32> k{};
    k.fill(3);
    auto opened = weftline_core::db::StateDb::open(dir.path, weftline_core::db::StateKey(k));
    if (!opened) std::abort();
    fill(*opened);
    auto clock = std::make_shared<weftline_async::VirtualClock>();
    engine->executor = rt.executor();
    engine->pool = rt.blocking_executor();
    engine->db = std::make_shared<db::dbq::SharedStateDb>(std::move(*opened));
    engine->bus = std::make_shared<engine::events::EventBus>();
    engine->clock = clock;
    engine->wall = std::make_shared<FixedWall>();
    engine->own_public.fill(9);
    engine->manager = std::move(*relay::RelayManager::create({}, clock));
    engine->provisioner = std::make_unique<engine::provision::Provisioner>();
    client = engine->bus->open_client();
    client.subscription->set(engine::events::Subscription::mask_of({9}));
    client.minor->agree(2);
    pass();
    // Let every listener fail its first connection and publish that, then start counting.
    std::this_thread::sleep_for(2s);
    drain();
  }
  ~Setup() { engine->manager->shutdown(); }
  void pass() { weftline_async::block_on(rt.executor(), relay::reconcile_relays(engine)); }
  std::size_t drain() {
    std::size_t n = 0;
    while (client.outbox->try_pop()) ++n;
    return n;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_UnchangedPass(benchmark::State& state) {
  auto& s = setup();
  s.drain();
  for (auto _ : state) s.pass();
  state.counters["listeners"] = static_cast<double>(s.engine->manager->entries_locked().size());
  state.counters["events"] = static_cast<double>(s.drain());
}

void BM_RelaySetupAlone(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto job = db::dbq::run_job(s.engine->pool, s.engine->db, [](weftline_core::db::StateDb& db) { return db::dbq::relay_setup(db); });
    auto r = weftline_async::block_on(s.rt.executor(), std::move(job));
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->supplied.size());
  }
}

BENCHMARK(BM_RelaySetupAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UnchangedPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
