// state.db costs: one durable single-row update as an engine job (WAL, synchronous FULL, the
// state.db mutex), and reading the peer list of 10,000 peers. The baseline of the first is the
// same update run directly on the connection, without the job machinery.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_dir.hpp"
#include <fmt/format.h>

#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/db/state_db.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/db/dbq/meta.hpp"
#include "weftline_core/db/dbq/peers.hpp"
#include "weftline_core/db/dbq/shared_db.hpp"

namespace {

using namespace weftline_core;

db::StateDb open_fresh(const BenchDir& dir) {
  std::array<std::uint8_t, 32> k{};
  k.fill(3);
  auto opened = db::StateDb::open(dir.path, db::StateKey(k));
  if (!opened) std::abort();
  return std::move(*opened);
}

// The cost of one durable state change: an update of one row, committed.
void BM_UpdateDirect(benchmark::State& state) {
  BenchDir dir;
  auto db = open_fresh(dir);
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto name = db::names::Name::new_truncated(fmt::format("device {}", i++), 64);
    if (!db::dbq::store_display_name(db, name)) std::abort();
  }
  state.counters["commits/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UpdateDirect)->UseRealTime();

// The same update as an engine job: awaited by a task on the run time, run on the blocking
// pool under the state.db mutex (so it includes the hops between the threads).
void BM_UpdateJob(benchmark::State& state) {
  BenchDir dir;
  weftline_async::Runtime runtime(weftline_async::Runtime::Options{2, 4});
  auto handle = std::make_shared<db::dbq::SharedStateDb>(open_fresh(dir));
  const auto pool = runtime.blocking_executor();
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto name = db::names::Name::new_truncated(fmt::format("device {}", i++), 64);
    auto job = [name = std::move(name)](db::StateDb& db) { return db::dbq::store_display_name(db, name); };
    auto r = weftline_async::block_on(runtime.executor(), db::dbq::run_job(pool, handle, std::move(job)));
    if (!r) std::abort();
  }
  state.counters["commits/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UpdateJob)->UseRealTime();

void BM_ListPeers(benchmark::State& state) {
  BenchDir dir;
  auto db = open_fresh(dir);
  const auto n = state.range(0);
  {
    auto tx = db::sqlite::Transaction::begin(db.connection());
    auto st = db.connection().prepare(
        "INSERT INTO peers(peer_id, static_public, display_name, alias, status, paired_at, last_seen_at, platform) "
        "VALUES (?1, randomblob(32), ?2, ?3, 'trusted', ?4, ?4, 1)");
    for (std::int64_t i = 0; i < n; ++i) {
      const auto id = fmt::format("{:032}", i);
      const auto name = fmt::format("Peer number {}", i);
      (void)st->bind(1, std::string_view(id));
      (void)st->bind(2, std::string_view(name));
      (void)st->bind(3, std::string_view(name));
      (void)st->bind(4, i);
      if (!st->execute()) std::abort();
      st->reset();
    }
    if (!tx->commit()) std::abort();
  }
  db::dbq::SharedStateDb shared(std::move(db));
  for (auto _ : state) {
    auto rows = shared.with_db([](db::StateDb& d) { return db::dbq::peers(d); });
    if (!rows || rows->size() != static_cast<std::size_t>(n)) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListPeers)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
