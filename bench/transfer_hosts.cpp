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
//
// QUILLMAR_BENCH_KILL_ROUNDS=N runs N rounds of a killed host instead: A sends
// QUILLMAR_BENCH_MIB (one size, default 256) to B; once B holds a quarter of it, one host is
// killed with SIGKILL and started again at once on its directory and port.
// QUILLMAR_BENCH_KILL_SIDE chooses it: "receiver" (B, the default) or "sender" (A).
// QUILLMAR_BENCH_INVITER chooses which side invited when the two paired: "sender" or
// "receiver". Pairing leaves the joiner with the inviter's addresses from the link and the
// inviter with none of the joiner's (only mDNS, off here, would tell it one), so the inviter can
// never dial. Unset, each side stores the other's address.
// Reported per round: kill to the restarted host's ready line, and from that line until the
// restarted host lists the peer linked again and until its own row of the transfer moves again
// (B's incoming row takes bytes, or A's outgoing row has more acknowledged).
//
// With both addresses stored, the restarted host dials at once; the survivor keeps the dead
// session until a duplicate rule closes it (an accepted duplicate as soon as the new session is
// up, an idle one 15 s after its last frame) and offers the transfer again on the new session
// once the dead one is down (its close, bounded at 2 s, is most of a killed receiver's figure).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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
using weftline_protocol::cbor::Value;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The transfer's state as one host lists it, or Unknown.
pipc::TransferState state_of(ipc::client::Client& c, const Value& id, const std::string& peer,
                             pipc::Direction direction) {
  auto row = transfer_row(c, id, peer, direction);
  return row ? row->state : pipc::TransferState::Unknown;
}

enum class Side : std::uint8_t { Sender, Receiver };

const char* name_of(Side side) { return side == Side::Sender ? "sender" : "receiver"; }

// Under a new folder of `base`: devices A and B that trust each other, B accepting from A by
// itself into `incoming`, and A's source file of `bytes`. With an `inviter`, that side stores no
// address of the other, as pairing leaves it.
struct Devices {
  std::filesystem::path root;
  Device a, b;
  std::filesystem::path src;
};

Devices make_devices(const std::filesystem::path& base, std::uint64_t bytes, std::optional<Side> inviter = {}) {
  std::string tmpl = (base / "quillmar-hosts-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const std::filesystem::path root = tmpl;
  std::filesystem::create_directories(root / "incoming");
  // The sender is A, the receiver B.
  const auto no_address = !inviter ? NoAddressAt::Neither : *inviter == Side::Sender ? NoAddressAt::A : NoAddressAt::B;
  auto [a, b] = trusting_pair(root, no_address);
  Devices out{root, std::move(a), std::move(b), root / "payload.bin"};
  make_file(out.src, bytes);
  return out;
}

int run_one(const std::filesystem::path& base, std::uint64_t mib) {
  const std::uint64_t bytes = mib << 20;
  const auto [root, a, b, src] = make_devices(base, bytes);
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
  wait_linked(ca.client, a, cb.client, b);

  const double cpu_a0 = cpu_seconds(pa.pid), cpu_b0 = cpu_seconds(pb.pid);
  const auto t0 = Clock::now();
  const Value id = send_file(ca.client, b.id, src);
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

// One kill round's figures, in seconds: the kill to the restarted host's ready line, and from
// that line until it lists the peer linked and until its row moves; none when it did not get there.
struct Resumed {
  double to_ready = 0;
  double linked = 0;
  double moved = 0;
};

std::optional<Resumed> kill_round(const std::filesystem::path& base, std::uint64_t mib, Side killed,
                                  std::optional<Side> inviter) {
  const std::uint64_t bytes = mib << 20;
  const auto [root, a, b, src] = make_devices(base, bytes, inviter);
  const std::vector<std::string> b_args{"--fixed-incoming", (root / "incoming").string()};
  auto pa = start(a);
  if (bench_host::ready_line(pa.out).empty()) die("host a");
  auto pb = start(b, b_args);
  if (bench_host::ready_line(pb.out).empty()) die("host b");
  std::optional<ipc::client::Client::Attached> ca(attach(a.dir)), cb(attach(b.dir));
  wait_linked(ca->client, a, cb->client, b);
  const Value id = send_file(ca->client, b.id, src);
  for (const auto t = Clock::now(); Clock::now() - t < std::chrono::minutes(2);) {
    auto row = transfer_row(cb->client, id, a.id, pipc::Direction::Incoming);
    if (row && row->offset >= bytes / 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // The killed host, its client, its peer and its side of the transfer.
  const bool sender = killed == Side::Sender;
  auto& proc = sender ? pa : pb;
  auto& client = sender ? ca : cb;
  const Device& device = sender ? a : b;
  const std::string& peer = sender ? b.id : a.id;
  const auto direction = sender ? pipc::Direction::Outgoing : pipc::Direction::Incoming;
  ::kill(proc.pid, SIGKILL);
  const auto killed_at = Clock::now();
  ::waitpid(proc.pid, nullptr, 0);
  ::close(proc.out);
  weftline_async::block_on(runtime().executor(), client->client.close());
  client.reset();
  proc = sender ? start(a) : start(b, b_args);
  // Its port may have been taken meanwhile (the machine is shared): the round is lost.
  const bool restarted = !bench_host::ready_line(proc.out).empty();
  std::optional<Resumed> out;
  Resumed r{.to_ready = seconds_since(killed_at)};
  const auto ready = Clock::now();
  if (restarted) client.emplace(attach(device.dir));
  std::optional<std::uint64_t> first;
  std::optional<double> linked_after;
  while (restarted && Clock::now() - ready < std::chrono::seconds(60)) {
    if (!linked_after && linked(client->client, peer)) linked_after = seconds_since(ready);
    auto row = transfer_row(client->client, id, peer, direction);
    if (row && !first) first = row->offset;
    if (row && first && (row->offset > *first || row->state == pipc::TransferState::Completed)) {
      r.moved = seconds_since(ready);
      r.linked = linked_after.value_or(r.moved);
      out = r;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto* c : {&ca, &cb})
    if (*c) weftline_async::block_on(runtime().executor(), (*c)->client.close());
  bench_host::stop(pb);
  bench_host::stop(pa);
  std::filesystem::remove_all(root);
  return out;
}

std::string median_and_range(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return fmt::format("median {:.2f} s, {:.2f}-{:.2f} s", v[v.size() / 2], v.front(), v.back());
}

int run_kills(const std::filesystem::path& base, int rounds, std::uint64_t mib, Side killed,
              std::optional<Side> inviter) {
  const std::string setup = fmt::format(
      "killed {}, {}", name_of(killed),
      inviter ? fmt::format("the {} invited", name_of(*inviter)) : std::string("both store the other's address"));
  std::printf("%s, %llu MiB\n", setup.c_str(), static_cast<unsigned long long>(mib));
  std::vector<double> linked, moved;
  for (int round = 1; round <= rounds; ++round) {
    auto r = kill_round(base, mib, killed, inviter);
    if (!r) {
      std::printf("round %2d: the %s did not start again, or its row never moved again within 60 s\n", round,
                  name_of(killed));
    } else {
      std::printf("round %2d: kill to ready %.2f s, ready until linked %.2f s, until the row moves %.2f s\n", round,
                  r->to_ready, r->linked, r->moved);
      linked.push_back(r->linked);
      moved.push_back(r->moved);
    }
    std::fflush(stdout);
  }
  if (!moved.empty())
    std::printf("%s: %zu of %d rounds resumed; ready until linked %s; until the row moves %s\n", setup.c_str(),
                moved.size(), rounds, median_and_range(linked).c_str(), median_and_range(moved).c_str());
  return static_cast<int>(moved.size()) == rounds ? 0 : 1;
}

// A side named by an environment variable: `fallback` when unset; dies on anything else.
std::optional<Side> side_from(const char* variable, std::optional<Side> fallback) {
  const char* v = std::getenv(variable);
  if (v == nullptr) return fallback;
  if (std::string_view(v) == "sender") return Side::Sender;
  if (std::string_view(v) == "receiver") return Side::Receiver;
  die(fmt::format("{} is \"sender\" or \"receiver\"", variable));
}

}  // namespace

int main() {
  const char* dir = std::getenv("QUILLMAR_BENCH_DIR");
  const std::filesystem::path base = dir ? dir : std::filesystem::current_path();
  const char* sizes = std::getenv("QUILLMAR_BENCH_MIB");
  if (const char* kills = std::getenv("QUILLMAR_BENCH_KILL_ROUNDS"))
    return run_kills(base, std::atoi(kills), sizes ? std::stoull(sizes) : 256,
                     *side_from("QUILLMAR_BENCH_KILL_SIDE", Side::Receiver), side_from("QUILLMAR_BENCH_INVITER", {}));
  std::istringstream list(sizes ? sizes : "1024,128");
  int failed = 0;
  for (std::string item; std::getline(list, item, ',');) failed += run_one(base, std::stoull(item));
  return failed == 0 ? 0 : 1;
}
