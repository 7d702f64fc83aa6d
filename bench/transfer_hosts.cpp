// End to end between two test host processes on 127.0.0.1: A sends one file to B over
// engine.sock, B trusts A with automatic acceptance. The time runs from A's transfer.send until
// B's transfer.get shows the transfer completed (polled every 10 ms): hash, seal, QUIC, fsync,
// promote; then the received file's BLAKE3 is checked. Baseline in the same run: `cp` then
// `sync` of the same file on the same disk. Reported: MB/s (10^6 bytes), the ratio to the
// baseline, CPU seconds per GiB and peak RSS of each host, and where the time went (the hash
// pass ends when A's row leaves hashing, the data pass when B's reaches verification).
//
// QUILLMAR_BENCH_DIR chooses the folder of source, incoming folder and state (the working
// directory by default: the project disk); QUILLMAR_BENCH_MIB the sizes, comma separated
// (default "1024,128").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "host_pair.hpp"
#include "payload.hpp"

namespace {

using namespace bench_pair;
using Clock = std::chrono::steady_clock;
using bench_payload::digest_of;
using bench_payload::make_file;
using weftline_core::ipc::client::Method;
using weftline_protocol::cbor::Value;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The transfer's state as one host lists it, or Unknown.
pipc::TransferState state_of(ipc::client::Client& c, const Value& id, const std::string& peer,
                             pipc::Direction direction) {
  const auto code = static_cast<std::uint64_t>(direction) + 1;
  auto got = weftline_async::block_on(
      runtime().executor(), c.call(Method::TransferGet, {{1, id}, {2, Value::text(peer)}, {3, Value::uint(code)}}));
  if (!got || !*got) return pipc::TransferState::Unknown;
  auto info = pipc::TransferInfo::from_value(**got, 0);
  return info ? info->state : pipc::TransferState::Unknown;
}

int run_one(const std::filesystem::path& base, std::uint64_t mib) {
  const std::uint64_t bytes = mib << 20;
  std::string tmpl = (base / "quillmar-hosts-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const std::filesystem::path root = tmpl;
  std::filesystem::create_directories(root / "a");
  std::filesystem::create_directories(root / "b");
  std::filesystem::create_directories(root / "incoming");
  const auto a = make_device(root / "a");
  const auto b = make_device(root / "b");
  std::array<std::uint8_t, 32> rendezvous{};
  if (::getentropy(rendezvous.data(), rendezvous.size()) != 0) die("entropy");
  trust(a, b, rendezvous);
  trust(b, a, rendezvous);
  {
    auto opened = open_device(b.dir);
    if (!opened.db.connection().execute_batch("UPDATE peers SET accept_mode = 'auto'")) die("accept mode");
  }

  const auto src = root / "payload.bin";
  make_file(src, bytes);
  (void)digest_of(src);  // into the page cache
  const auto copied = bench_payload::cp_and_sync(src, root / "copy.bin");
  if (!copied) die("cp");
  const double baseline = *copied;

  auto pa = start(a);
  if (bench_host::ready_line(pa.out).empty()) die("host a");
  auto pb = start(b, {"--fixed-incoming", (root / "incoming").string()});
  if (bench_host::ready_line(pb.out).empty()) die("host b");
  auto ca = attach(a.dir);
  auto cb = attach(b.dir);
  for (const auto t = Clock::now(); !(linked(ca.client, b.id) && linked(cb.client, a.id));) {
    if (Clock::now() - t > std::chrono::seconds(60)) die("no session");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  const double cpu_a0 = cpu_seconds(pa.pid), cpu_b0 = cpu_seconds(pb.pid);
  const auto t0 = Clock::now();
  auto sent = weftline_async::block_on(
      runtime().executor(), ca.client.call(Method::TransferSend, {{1, Value::text(b.id)}, {2, Value::text(src.string())}}));
  if (!sent || !*sent) die("transfer.send");
  const Value id = (*(*sent)->as_map())[0].value;
  double hashed = 0, verifying = 0;
  bool done = false;
  while (!done && Clock::now() - t0 < std::chrono::minutes(10)) {
    if (hashed == 0 && state_of(ca.client, id, b.id, pipc::Direction::Outgoing) != pipc::TransferState::Hashing)
      hashed = seconds_since(t0);
    const auto in = state_of(cb.client, id, a.id, pipc::Direction::Incoming);
    if (verifying == 0 && (in == pipc::TransferState::Verifying || in == pipc::TransferState::Completed))
      verifying = seconds_since(t0);
    done = in == pipc::TransferState::Completed;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double took = seconds_since(t0);
  const double cpu_a = cpu_seconds(pa.pid) - cpu_a0, cpu_b = cpu_seconds(pb.pid) - cpu_b0;
  const long peak_a = status_kb(pa.pid, "VmHWM"), peak_b = status_kb(pb.pid, "VmHWM");
  const bool same = done && digest_of(root / "incoming" / "payload.bin") == digest_of(src);
  const double gib = static_cast<double>(bytes) / (1ULL << 30);
  const double mbps = static_cast<double>(bytes) / 1e6 / took;
  const double base_mbps = static_cast<double>(bytes) / 1e6 / baseline;
  std::printf(
      "%5llu MiB  hosts %7.1f MB/s  cp+sync %7.1f MB/s  ratio %.2f  cpu s/GiB A %.2f B %.2f  peak rss A %ld B %ld MiB  "
      "%s\n",
      static_cast<unsigned long long>(mib), mbps, base_mbps, mbps / base_mbps, cpu_a / gib, cpu_b / gib, peak_a / 1024,
      peak_b / 1024, same ? "b3sum equal" : "MISMATCH");
  std::printf("       hash pass %.2f s (%.0f %%), data pass to verification %.2f s, verification and promotion %.2f s\n",
              hashed, 100.0 * hashed / took, verifying - hashed, took - verifying);
  std::fflush(stdout);
  weftline_async::block_on(runtime().executor(), ca.client.close());
  weftline_async::block_on(runtime().executor(), cb.client.close());
  bench_host::stop(pb);
  bench_host::stop(pa);
  std::filesystem::remove_all(root);
  return same ? 0 : 1;
}

}  // namespace

int main() {
  const char* dir = std::getenv("QUILLMAR_BENCH_DIR");
  const std::filesystem::path base = dir ? dir : std::filesystem::current_path();
  const char* sizes = std::getenv("QUILLMAR_BENCH_MIB");
  std::istringstream list(sizes ? sizes : "1024,128");
  int failed = 0;
  for (std::string item; std::getline(list, item, ',');) failed += run_one(base, std::stoull(item));
  return failed == 0 ? 0 : 1;
}
