// File transfer costs against bare baselines measured in the same run:
// - the receiver's data path (on_data with its checkpoint jobs) against pwrite + BLAKE3 + an
//   fsync every 8 MiB;
// - the sender's hashing (HashJob) against `b3sum --num-threads 1 --no-mmap`, and its data runs
//   (begin_data, read_chunks, finish_data) against a bare pread loop;
// - promotion of a fresh file (renames, folder syncs, bytes read);
// - a page of 100 over 10,000 rows, and retention over 11,000 rows of one peer.
// QUILLMAR_BENCH_DIR chooses the folder (tmpfs such as /dev/shm, or the project disk; default
// the temporary folder); QUILLMAR_BENCH_MIB the file size in MiB (default 1024).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "weftline_core/db/state_db.hpp"
#include "weftline_core/db/dbq/shared_db.hpp"
#include "weftline_core/transfer/receiver.hpp"
#include "weftline_core/transfer/sender.hpp"
#include "weftline_crypto/hash.hpp"

namespace {

using namespace weftline_core;
namespace tr = weftline_core::transfer;
namespace msg = weftline_protocol::message;
namespace model = weftline_core::transfer::model;
using std::filesystem::path;

// Every data loop here steps by this 512 KiB. Sizes come from bench_bytes in whole MiB, so a file
// is always a whole number of chunks (1024 MiB gives 2048) and no loop handles a short last chunk.
// chunk_bytes also needs it to be a multiple of 8.
constexpr std::uint64_t kChunk = 524'288;

// Reads the variable at each call, so it must not change during a run: source() keeps the size it
// saw first, while its users ask again. Text that is not a number makes stoull throw.
std::uint64_t bench_bytes() {
  const char* env = std::getenv("QUILLMAR_BENCH_MIB");
  return (env ? std::stoull(env) : 1024) * 1024 * 1024;
}

// A folder of its own for each use, removed with all its content by the destructor. Declare it
// before whatever keeps files open in it: locals are destroyed in reverse order, so the database
// closes before its folder goes.
struct BenchDir {
  BenchDir() {
    const char* env = std::getenv("QUILLMAR_BENCH_DIR");
    const path base = env ? path(env) : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "quillmar-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, so tmpl holds the real path only
    // after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::filesystem::create_directories(dir / "incoming");
  }
  ~BenchDir() { std::filesystem::remove_all(dir); }
  path dir;
};

// Pseudo-random bytes from a xorshift generator, 8 per step. The same seed gives the same block,
// which lets callers compute a file's digest without reading the file. The state must not start at
// zero, where xorshift stays for ever; the seeds used here (1 and 2) are far from that.
std::vector<std::uint8_t> chunk_bytes(std::uint64_t seed) {
  std::vector<std::uint8_t> v(kChunk);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed;
  for (std::size_t i = 0; i < v.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(v.data() + i, &x, 8);
  }
  return v;
}

// Repeats the block of seed 1 until size is reached. BM_PromoteFresh hashes the same block the
// same number of times to get the digest, so a change of seed or layout here must be made there
// too.
void write_source(const path& p, std::uint64_t size) {
  const auto block = chunk_bytes(1);
  std::FILE* f = std::fopen(p.c_str(), "wb");
  for (std::uint64_t done = 0; done < size; done += kChunk) std::fwrite(block.data(), 1, kChunk, f);
  std::fclose(f);
}

// One device's state: a fresh state database in dir, the transfer state shared over it, and one
// peer for the transfers to belong to.
struct Device {
  explicit Device(const path& dir) {
    std::array<std::uint8_t, 32> k{};
    k.fill(3);
    auto opened = db::StateDb::open(dir, db::StateKey(k));
    if (!opened) std::abort();
    db = std::make_shared<db::dbq::SharedStateDb>(std::move(*opened));
    shared = tr::Shared::create(db);
    // The peer is trusted with accept_mode 'auto' because BM_ReceiverOnData sends data straight
    // after on_open, with no step that accepts the offer. The member peer is declared last but
    // already set here, since member initializers run before the constructor's body.
    sql(fmt::format("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at, accept_mode) "
                    "VALUES ('{}', randomblob(32), 'p', 'trusted', 1, 'auto')",
                    peer));
  }
  // Runs a batch under the shared database's access, and aborts when SQLite refuses it, so that no
  // benchmark measures a database that lacks its rows.
  void sql(const std::string& s) {
    (void)db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      if (!d.connection().execute_batch(s)) std::abort();
      return {};
    });
  }
  std::shared_ptr<db::dbq::SharedStateDb> db;
  tr::Shared shared;
  std::string peer = std::string(32, 'a');
};

// Takes the real disk's free space out of the receiver's decisions. Half the maximum leaves room
// for adding a file size to it without wrapping round.
class NoLimit final : public tr::fs::FreeSpace {
 public:
  tr::fs::IoResult<std::uint64_t> available(const path&) override { return UINT64_MAX / 2; }
};

void BM_ReceiverOnData(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  const auto block = chunk_bytes(2);
  // Hashes the block once per chunk, the same stream the loop below sends, so the digest announced
  // in on_open matches the data. It is done once, before any timing.
  const auto digest = [&] {
    weftline_crypto::hash::Blake3Hasher h;
    for (std::uint64_t d = 0; d < size; d += kChunk) h.update(block);
    return h.finalize();
  }();
  std::uint64_t checkpoints = 0;
  for (auto _ : state) {
        BenchDir dir;
    Device dev(dir.dir);
    tr::receiver::Receiver rx(dev.shared, tr::receiver::Rules{dir.dir / "incoming", 0}, std::make_shared<NoLimit>());
    auto opened = rx.on_open({}, dev.peer, 1, 1, msg::TransferOpen{{}, "big", size, digest, kChunk, false, {}});
    if (!opened) std::abort();
    // The clock starts after the folder, the database and on_open, and stops before they are torn
    // down: only on_data and the checkpoint work count.
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t off = 0; off < size; off += kChunk) {
      auto out = rx.on_data({}, 1, 1, msg::TransferData{off, block});
      if (!out) std::abort();
      // Runs the checkpoint jobs on this thread until none is left, before the next chunk goes in,
      // so the time includes their full cost and nothing overlaps. Only the checkpoints of each
      // output are acted on; the rest of it is dropped.
      while (!out->checkpoints.empty()) {
        auto job = std::move(out->checkpoints.back());
        out->checkpoints.pop_back();
        ++checkpoints;
        // The job is taken off the list before it runs, because finishing it can return further
        // checkpoints, which are appended to the same list and drained by the same loop.
        auto next = rx.finish_checkpoint(job, tr::receiver::CheckpointOutcome::of(job.run()));
        if (!next) std::abort();
        for (auto& c : next->checkpoints) out->checkpoints.push_back(std::move(c));
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
  state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in KiB on Linux and is the high-water mark of the whole process, which never
  // falls.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;  // runs first: its own peak
  // The count runs over all iterations, so it is divided by them and then by the size in GiB: 256
  // checkpoints in 2 iterations of a 512 MiB file give 256 / 2 / 0.5 = 256 per GiB.
  state.counters["checkpoints/GiB"] =
      static_cast<double>(checkpoints) / static_cast<double>(state.iterations()) / (static_cast<double>(size) / (1 << 30));
}
// Keep this the first registration: benchmarks run in that order by default, and an earlier one
// would leave its own peak in peak_rss_MiB.
BENCHMARK(BM_ReceiverOnData)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

// The copy of the block into the message is the test's; the receiver moves it into pwrite.
void BM_BaselineWriteHashSync(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  const auto block = chunk_bytes(2);
  for (auto _ : state) {
        BenchDir dir;
    const int fd = ::open((dir.dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const auto t0 = std::chrono::steady_clock::now();
    weftline_crypto::hash::Blake3Hasher h;
    std::uint64_t unsynced = 0;
    for (std::uint64_t off = 0; off < size; off += kChunk) {
      std::vector<std::uint8_t> copy = block;
      if (::pwrite(fd, copy.data(), copy.size(), static_cast<off_t>(off)) < 0) std::abort();
      h.update(copy);
      unsynced += kChunk;
      // Syncs after every 16 chunks (16 x 512 KiB = 8 MiB) and after the last one, so a 1024 MiB
      // file gets 128 syncs and a 4 MiB file just one. Without the second condition a tail shorter
      // than 8 MiB would stay unsynced and flatter the baseline.
      if (unsynced >= 8 * 1024 * 1024 || off + kChunk >= size) {
        ::fsync(fd);
        unsynced = 0;
      }
    }
    // The digest is finished inside the timed span, and DoNotOptimize keeps the compiler from
    // dropping the hashing as unused.
    benchmark::DoNotOptimize(h.finalize());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
}
BENCHMARK(BM_BaselineWriteHashSync)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

struct SourceFile {
  SourceFile() { write_source(dir.dir / "src", bench_bytes()); }
  BenchDir dir;
};
// The source file is written at the first call and removed when the process exits, so the sender
// benchmarks and their baselines all read the same file. Each calls this before its loop, which
// keeps the writing out of the measured time.
SourceFile& source() {
  static SourceFile s;
  return s;
}

void BM_SenderHashJob(benchmark::State& state) {
  auto& s = source();
  // One job serves all iterations; each run() is a whole pass over the file.
  tr::sender::HashJob job{s.dir.dir / "src", std::nullopt, std::make_shared<tr::fs::NativeFs>(), {}};
  for (auto _ : state) benchmark::DoNotOptimize(job.run());
  state.SetBytesProcessed(static_cast<std::int64_t>(bench_bytes() * state.iterations()));
}
BENCHMARK(BM_SenderHashJob)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The hashing worker's road: slices of 64 MiB with the given number of threads.
void BM_SenderHashSlices(benchmark::State& state) {
  auto& s = source();
  tr::sender::HashJob job{s.dir.dir / "src", std::nullopt, std::make_shared<tr::fs::NativeFs>(), {}};
  for (auto _ : state) {
    // The slices carry the progress of one pass, so each iteration needs a new object: step() is
    // called until it returns true, then finish() gives the result.
    tr::sender::HashJob::Slices slices(job, static_cast<std::size_t>(state.range(0)));
    while (!slices.step(64ULL << 20)) {
    }
    benchmark::DoNotOptimize(slices.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bench_bytes() * state.iterations()));
}
// The argument is the number of threads. Real time is needed because the CPU time of the
// benchmark's own thread would miss the work of the others.
BENCHMARK(BM_SenderHashSlices)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The time includes starting a shell and the b3sum process, which weighs more the smaller the file
// is. A failure, such as b3sum not being installed, marks this benchmark as failed instead of
// aborting the whole run.
void BM_BaselineB3sum(benchmark::State& state) {
  auto& s = source();
  const std::string cmd = fmt::format("b3sum --num-threads 1 --no-mmap '{}' > /dev/null", (s.dir.dir / "src").string());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("b3sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bench_bytes() * state.iterations()));
}
BENCHMARK(BM_BaselineB3sum)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Measures the sender's data pass alone. Session, hash and acknowledgement come first and untimed,
// in that order, to bring the transfer to the point where begin_data hands out reads. The database
// outlives the iterations, so each one adds a further transfer of the same file to it.
void BM_SenderDataRuns(benchmark::State& state) {
  auto& s = source();
  BenchDir dir;
  Device dev(dir.dir);
  const std::uint64_t size = bench_bytes();
  for (auto _ : state) {
        tr::sender::Sender tx(dev.shared);
    model::SessionLimits lim;
    // Large enough that the window never fills: the loop below sends no further acknowledgement,
    // so a real window would stop it before the end of the file.
    lim.window = UINT64_MAX / 4;
    tx.on_session_up(dev.peer, 1, lim);
    auto added = tx.add_file(dev.peer, s.dir.dir / "src");
    if (!added) std::abort();
    const auto tid = added->first;
    if (!tx.finish_hash({}, tid, added->second.hashes.at(0).run())) std::abort();
    if (!tx.on_ack({}, dev.peer, {1, 1}, tid, 0)) std::abort();
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t messages = 0;
    for (;;) {
      auto run = tx.begin_data(tid);
      // Anything but a ReadJob means that there is nothing more to read, and ends the loop.
      auto* job = std::get_if<tr::sender::ReadJob>(&run->value);
      if (!job) break;
      // One run is three steps: begin_data names the ranges, read_chunks reads them without the
      // sender, and finish_data turns the bytes into messages. end_data then closes the run by its
      // seq before the next begin_data.
      auto out = tx.finish_data(*job, tr::fs::read_chunks(*job->source, job->start, job->lengths));
      messages += out->outbound.size();
      tx.end_data(tid, job->seq);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // Guards against a loop that ended early and would look fast: 1024 MiB must have produced at
    // least 2048 messages.
    if (messages * kChunk < size) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
}
BENCHMARK(BM_SenderDataRuns)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

void BM_BaselinePread(benchmark::State& state) {
  auto& s = source();
  const std::uint64_t size = bench_bytes();
  const int fd = ::open((s.dir.dir / "src").c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    for (std::uint64_t off = 0; off < size; off += kChunk) {
      // A new buffer for each chunk, so the baseline also pays for the allocation and for zeroing
      // it.
      std::vector<std::uint8_t> buf(kChunk);
      // pread takes its offset, so one descriptor serves all iterations without seeking back. Zero
      // aborts too: it would mean that the file is shorter than size.
      if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off)) <= 0) std::abort();
      benchmark::DoNotOptimize(buf.data());
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
}
BENCHMARK(BM_BaselinePread)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Promotion of a fresh file: counts the system calls that matter.
class CountingFs final : public tr::fs::NativeFs {
 public:
  // Each override counts the call, failed ones included, and passes it on to NativeFs, so the real
  // work is still done and timed.
  tr::fs::IoResult<tr::fs::Opened> open_read(const path& p) override {
    ++opens_for_reading;
    return NativeFs::open_read(p);
  }
  tr::fs::IoResult<void> sync_dir(const path& d) override {
    ++dir_syncs;
    return NativeFs::sync_dir(d);
  }
  std::expected<void, tr::fs::PromoteError> rename_no_replace(const path& a, const path& b,
                                                              weftline_core::detail::RenameStrategy s,
                                                              const tr::fs::CrashCheck& c) override {
    ++renames;
    return NativeFs::rename_no_replace(a, b, s, c);
  }
  // Totals over all iterations, since BM_PromoteFresh shares one object among them.
  int opens_for_reading = 0, dir_syncs = 0, renames = 0;
};

void BM_PromoteFresh(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  auto fs = std::make_shared<CountingFs>();
  for (auto _ : state) {
        BenchDir dir;
    write_source(dir.dir / "part", size);
    tr::promote::PromotionJob job;
    job.dir = dir.dir / "incoming";
    job.name = "big";
    job.part_path = dir.dir / "part";
    job.crash = std::make_shared<model::CrashHook>();
    job.fs = fs;
    job.size = size;
    weftline_crypto::hash::Blake3Hasher h;
    const auto block = chunk_bytes(1);
    for (std::uint64_t d = 0; d < size; d += kChunk) h.update(block);
    job.expected = h.finalize();
    // Gives the job a digest already verified and equal to the expected one, as for a file hashed
    // while it arrived. opens_for_reading then shows whether run() still opens a file to read it.
    job.verified = job.expected;
    const auto t0 = std::chrono::steady_clock::now();
    if (job.run().kind != tr::promote::PromoteOutcome::Kind::Promoted) std::abort();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
  state.counters["renames"] = fs->renames / static_cast<double>(state.iterations());
  state.counters["dir_syncs"] = fs->dir_syncs / static_cast<double>(state.iterations());
  // A total, unlike the two above, which are per iteration; with the single iteration registered
  // below they can be compared directly.
  state.counters["opens_for_reading"] = fs->opens_for_reading;
}
BENCHMARK(BM_PromoteFresh)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// Inserts count rows for the device's peer in one statement. Row i has i as its created, updated
// and last activity time, so the rows have a definite order, and all share one far larger expiry.
// The recursion starts from 1, so even a count of 0 inserts one row.
void fill_rows(Device& dev, int count, std::string_view state_text) {
  dev.sql(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO incoming_transfers (peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, "
      "part_id, state, created_at, updated_at, last_activity_at, expires_at) "
      "SELECT '{1}', randomblob(16), 'f', 10, 1, zeroblob(32), 4096, randomblob(16), '{2}', i, i, i, 9000000000000000 "
      "FROM n",
      count, dev.peer, state_text));
}

void BM_PageOf100Over10000(benchmark::State& state) {
  BenchDir dir;
  Device dev(dir.dir);
  fill_rows(dev, 10'000, "completed");
  tr::receiver::Receiver rx(dev.shared, tr::receiver::Rules{dir.dir / "incoming", 0}, std::make_shared<NoLimit>());
  tr::rows::PageQuery q;
  // One row more than the page of 100: the extra row is how a caller can tell that another page
  // follows.
  q.limit = 101;
  q.all = true;
  // 5,000 lies in the middle of the times 1 to 10,000 that fill_rows writes, so the query has to
  // start inside the table, with more than 101 rows on either side.
  q.cursor = tr::rows::PageCursor{5'000, 1, {}};
  for (auto _ : state) {
    auto page = rx.page(q);
    if (!page || page->size() != 101) std::abort();
  }
}
BENCHMARK(BM_PageOf100Over10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration fills a new database, untimed, so that every call meets the full 11,000 rows
// whatever the call before it changed.
void BM_RetentionOver11000(benchmark::State& state) {
  for (auto _ : state) {
        BenchDir dir;
    Device dev(dir.dir);
    fill_rows(dev, 11'000, "completed");
    tr::receiver::Receiver rx(dev.shared, tr::receiver::Rules{dir.dir / "incoming", 0}, std::make_shared<NoLimit>());
    const auto t0 = std::chrono::steady_clock::now();
    if (!rx.retention()) std::abort();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
}
BENCHMARK(BM_RetentionOver11000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
