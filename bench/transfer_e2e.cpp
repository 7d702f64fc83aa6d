// End to end: one file from engine A to engine B (two transfer engines and session hubs in
// this process, QUIC on 127.0.0.1), from A's send request until B lists the transfer
// completed (polled every 10 ms): hash, seal, QUIC, fsync, promote. Baseline in the same run:
// `cp` then `sync` of the same file on the same disk.
//
// QUILLMAR_BENCH_DIR chooses the folder (the working directory by default: the project disk);
// QUILLMAR_BENCH_MIB the sizes, comma separated (default "1024,128").
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "engine_pair.hpp"
#include "weftline_crypto/hash.hpp"

namespace {

using namespace weftline_test::pair;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void make_file(const std::filesystem::path& p, std::uint64_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 g(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : block) w = g();
    const auto n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

tr::model::Digest digest_of(const std::filesystem::path& p) {
  weftline_crypto::hash::Blake3Hasher h;
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(in.gcount())));
  }
  return h.finalize();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int run_one(const std::filesystem::path& base, std::uint64_t mib) {
  const std::uint64_t bytes = mib << 20;
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  EnginePair pair(rt, clock, base);
  pair.trust(pair.a, pair.b);
  pair.trust(pair.b, pair.a, "auto");
  if (!pair.connect(pair.a, pair.b)) {
    std::fprintf(stderr, "no session\n");
    return 1;
  }
  const auto src = pair.a.dir->path() / "payload.bin";
  make_file(src, bytes);
  (void)digest_of(src);  // into the page cache

  const auto copy = pair.a.dir->path() / "copy.bin";
  const auto c0 = Clock::now();
  const std::string cmd = "cp '" + src.string() + "' '" + copy.string() + "' && sync";
  if (std::system(cmd.c_str()) != 0) return 1;
  const double baseline = seconds_since(c0);
  std::filesystem::remove(copy);

  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto tid = pair.run(pair.a.transfers->add_file(pair.b.id, src));
  if (!tid) {
    std::fprintf(stderr, "send: %s\n", tid.error().message().c_str());
    return 1;
  }
  const bool done =
      EnginePair::eventually([&] { return pair.in_state(pair.b, pair.a.id, *tid) == tr::model::InState::Completed; },
                             std::chrono::minutes(10));
  const double took = seconds_since(t0);
  const double cpu = cpu_seconds() - cpu0;
  const bool same = done && digest_of(pair.b.incoming() / "payload.bin") == digest_of(src);
  const double mbps = static_cast<double>(bytes) / 1e6 / took;
  const double base_mbps = static_cast<double>(bytes) / 1e6 / baseline;
  std::printf(
      "%5llu MiB  engines %8.1f MB/s  cp+sync %8.1f MB/s  ratio %.2f  cpu %.2f s/GiB (both engines)  "
      "peak rss %ld MiB  %s\n",
      static_cast<unsigned long long>(mib), mbps, base_mbps, mbps / base_mbps,
      cpu / (static_cast<double>(bytes) / (1ULL << 30)), peak_rss_kib() / 1024, same ? "b3sum equal" : "MISMATCH");
  pair.stop();
  rt.stop();
  return same ? 0 : 1;
}

}  // namespace

int main() {
  const char* dir = std::getenv("QUILLMAR_BENCH_DIR");
  const std::filesystem::path base = dir ? dir : std::filesystem::current_path();
  const char* sizes = std::getenv("QUILLMAR_BENCH_MIB");
  std::stringstream list(sizes ? sizes : "1024,128");
  int rc = 0;
  for (std::string item; std::getline(list, item, ',');) rc |= run_one(base, std::stoull(item));
  return rc;
}
