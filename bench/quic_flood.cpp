// A datagram flood from a third namespace beside a running transfer. Namespaces A and B joined
// by veth0 (10.205.0.1 and .2, MTU 1500). A test host in A sends files to one in B (seeded
// trust, the stored address; B accepts by itself into a folder on /dev/shm); each side's host on
// two cores of its own, the flood on one core of its own. The flood's target T is B, the
// receiver (QUILLMAR_FLOOD_TARGET=b, the default), or A, the sender (=a); its peer P is the
// other. C is joined to T by veth1 (10.206.0.3, T 10.206.0.2), routes 10.205.0.0/24 through T
// and holds P's address too on its loopback, so that it can send with P's source address.
// Phases of QUILLMAR_FLOOD_SECS each (default 10), a quiet one before and after every flood:
//   random          random bytes, 40-1,400 of them, to T's listening port, from C's address
//   initial         full-size QUIC v1 Initials with a new id each, to T's listening port, from
//                   C's address, for QUILLMAR_FLOOD_INITIAL_SECS (default 30)
//   mutated         copies of the packets P sent T (captured on T's veth0 before the phases),
//                   each with one byte changed, to the connection's port, from C's address
//   mutated_peer    the same from P's own address and port
// Printed per phase: B's receiving rate (MB/s, from its transfer rows, polled every 100 ms) and
// its ratio to the mean of the quiet phases on either side, the datagrams sent a second, the
// answers C received, T's UDP receive-buffer drops (RcvbufErrors of T's namespace), T's host's
// CPU (% of one core) and resident size (peak in the phase, and at its end).
//
// Needs root; what it makes (namespaces, cgroup, files) goes when it ends, on failure too.
//   cmake --preset bench && cmake --build --preset bench --target bench_quic_flood engine-host
//   taskset -c 0-3 build/bench/bench/bench_quic_flood
// Environment: QUILLMAR_FLOOD_TARGET, QUILLMAR_FLOOD_SECS, QUILLMAR_FLOOD_INITIAL_SECS,
// QUILLMAR_FLOOD_MIB (file size, default 512), QUILLMAR_FLOOD_CORES ("A:B:C", default
// "4,5:6,7:8").
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "exit_guard.hpp"
#include "host_pair.hpp"
#include "link_bench.hpp"
#include "netns_harness.hpp"
#include "payload.hpp"

namespace {

using namespace bench_pair;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace netns = quillmar_test::netns;
using Datagram = std::vector<std::uint8_t>;

using bench_link::env_or;

using bench_link::cpu_model;
using bench_link::enter_netns;
using bench_link::load;

void pin(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

void run_or_die(const std::string& cmd) {
  if (netns::sh(cmd) != 0) die(cmd);
}

// The hosts' processes go into a cgroup of their own, so the guard can end them on any exit.
std::string make_cgroup(bench_exit::Guard& guard) {
  std::ifstream mounts("/proc/self/mounts");
  std::string dev, dir, type, rest, root;
  while (mounts >> dev >> dir >> type && std::getline(mounts, rest))
    if (type == "cgroup2") root = dir;
  if (root.empty()) return {};
  std::ifstream own("/proc/self/cgroup");
  std::string parent;
  for (std::string line; std::getline(own, line);)
    if (line.starts_with("0::")) parent = root + (line.substr(3) == "/" ? "" : line.substr(3));
  const std::string path = parent + "/quillmar-flood-" + std::to_string(::getpid());
  if (::mkdir(path.c_str(), 0755) != 0) return {};
  guard.cgroup(path);
  return path;
}

std::vector<std::string> prefix(const std::string& cg, const std::string& ns, const std::string& cores) {
  std::vector<std::string> out;
  if (!cg.empty()) out = {"sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", cg + "/cgroup.procs"};
  out.insert(out.end(), {"ip", "netns", "exec", ns, "taskset", "-c", cores});
  return out;
}

long rcvbuf_errors(const std::string& ns) {
  std::istringstream in(netns::sh_out("ip netns exec " + ns + " cat /proc/net/snmp"));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Udp:")) continue;
    std::istringstream fields(line.substr(4));
    std::vector<std::string> row{std::istream_iterator<std::string>(fields), {}};
    if (names.empty()) {
      names = row;
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < row.size(); ++i)
      if (names[i] == "RcvbufErrors") return std::stol(row[i]);
  }
  return -1;
}

struct Captured {
  Datagram bytes;
  std::uint16_t src_port = 0, dst_port = 0;
};

// QUIC packets arriving on veth0 of `ns` from its peer, the first segment of each GSO batch.
std::vector<Captured> capture(const std::string& ns, std::size_t want, Clock::duration limit) {
  std::vector<Captured> out;
  std::thread t([&] {
    enter_netns(ns);
    const int fd = bench_link::packet_socket("veth0");
    if (fd < 0) return;
    constexpr std::size_t kVnet = 10, kEth = 14;
    std::vector<std::uint8_t> buf(1 << 16);
    const auto until = Clock::now() + limit;
    while (out.size() < want && Clock::now() < until) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < static_cast<ssize_t>(kVnet + kEth + 28) || from.sll_pkttype == PACKET_OUTGOING) continue;
      const std::uint8_t* ip = buf.data() + kVnet + kEth;
      if (buf[kVnet + 12] != 0x08 || buf[kVnet + 13] != 0x00 || ip[9] != IPPROTO_UDP) continue;
      const std::size_t ihl = (ip[0] & 15u) * 4u;
      const std::uint8_t* udp = ip + ihl;
      std::size_t payload = static_cast<std::size_t>((udp[4] << 8) | udp[5]) - 8;
      std::uint16_t gso = 0;
      std::memcpy(&gso, buf.data() + 4, 2);
      if (gso > 0 && payload > gso) payload = gso;
      payload = std::min<std::size_t>(payload, static_cast<std::size_t>(n) - (kVnet + kEth + ihl + 8));
      if (payload < 64) continue;
      out.push_back({Datagram(udp + 8, udp + 8 + payload), static_cast<std::uint16_t>((udp[0] << 8) | udp[1]),
                     static_cast<std::uint16_t>((udp[2] << 8) | udp[3])});
    }
    ::close(fd);
  });
  t.join();
  return out;
}

std::mt19937_64 rng(7);

Datagram initial() {
  Datagram d{0xc0, 0, 0, 0, 1, 8};
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(rng()));
  d.push_back(8);
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(rng()));
  d.push_back(0);
  const std::size_t rest = 1200 - d.size() - 2;
  d.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
  d.push_back(static_cast<std::uint8_t>(rest));
  for (std::size_t i = 0; i < rest; ++i) d.push_back(static_cast<std::uint8_t>(rng()));
  return d;
}

struct FloodResult {
  std::uint64_t sent = 0, answers = 0;
  double secs = 0;
};

// From C, on `core`, for `secs`: the datagrams of `pool` round and round from `from` to `to`.
FloodResult flood(const std::string& ns, int core, const std::vector<Datagram>& pool, const sockaddr_in& from,
                  const sockaddr_in& to, double secs) {
  FloodResult r;
  std::thread t([&] {
    enter_netns(ns);
    pin(core);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_IP, IP_FREEBIND, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) die("bind in C");
    constexpr std::size_t kBatch = 64;
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iovs{};
    std::array<std::uint8_t, 2048> reply{};
    std::size_t next = 0;
    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    while (Clock::now() < until) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        const auto& d = pool[next++ % pool.size()];
        iovs[i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
        msgs[i].msg_hdr.msg_namelen = sizeof to;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::sendmmsg(fd, msgs.data(), kBatch, 0);
      if (n > 0) r.sent += static_cast<std::uint64_t>(n);
      while (::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT) >= 0) ++r.answers;
    }
    r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
  });
  t.join();
  return r;
}

sockaddr_in v4(const std::string& addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return a;
}

// Keeps A sending the file to B, one transfer after another, and counts what B has received.
class Sender {
 public:
  Sender(ipc::client::Client& a, ipc::client::Client& b, const Device& da, const Device& db, fs::path src,
         fs::path incoming)
      : a_(a), b_(b), da_(da), db_(db), src_(std::move(src)), incoming_(std::move(incoming)) {}

  // Bytes B has received so far (over every transfer), advancing the transfers as they end.
  std::uint64_t poll() {
    if (!id_) {
      id_ = send_file(a_, db_.id, src_);
      offset_ = 0;
    }
    const auto row = transfer_row(b_, *id_, da_.id, pipc::Direction::Incoming);
    if (!row) return done_ + offset_;
    offset_ = row->offset;
    if (row->state == pipc::TransferState::Completed) {
      done_ += offset_;
      offset_ = 0;
      id_.reset();
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(incoming_, ec)) fs::remove(e.path(), ec);
    } else if (row->state == pipc::TransferState::Failed || row->state == pipc::TransferState::Cancelled) {
      die("transfer ended");
    }
    return done_ + offset_;
  }

 private:
  ipc::client::Client& a_;
  ipc::client::Client& b_;
  const Device& da_;
  const Device& db_;
  fs::path src_, incoming_;
  std::optional<weftline_protocol::cbor::Value> id_;
  std::uint64_t done_ = 0, offset_ = 0;
};

struct Phase {
  std::string name;
  double mbps = 0, cpu = 0, secs = 0;
  long rss_peak = 0, rss_end = 0, drops = 0;
  FloodResult flood;
};

}  // namespace

int main() {
  bench_exit::Guard guard;
  if (!bench_link::running_as_root("bench_quic_flood", "network namespaces")) return 2;
  const double secs = static_cast<double>(env_or("QUILLMAR_FLOOD_SECS", 10L));
  const double initial_secs = static_cast<double>(env_or("QUILLMAR_FLOOD_INITIAL_SECS", 30L));
  std::istringstream cores_in(env_or("QUILLMAR_FLOOD_CORES", "4,5:6,7:8"));
  std::string cores_a, cores_b, core_c;
  std::getline(cores_in, cores_a, ':');
  std::getline(cores_in, cores_b, ':');
  std::getline(cores_in, core_c);
  if (core_c.empty()) die("QUILLMAR_FLOOD_CORES is A:B:C, e.g. 4,5:6,7:8");

  std::string tmpl = "/dev/shm/quillmar-flood-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  guard.dir(tmpl);
  const fs::path dir = tmpl;
  const fs::path src = dir / "payload.bin", incoming = dir / "incoming";
  fs::create_directories(incoming);
  bench_payload::make_file(src, static_cast<std::uint64_t>(env_or("QUILLMAR_FLOOD_MIB", 512L)) << 20);

  netns::Pair pair;
  const auto made = pair.make("10.205.0", "fd00:205::");
  guard.netns(pair.a);
  guard.netns(pair.b);
  if (made) die(*made);
  const bool target_a = env_or("QUILLMAR_FLOOD_TARGET", "b") == std::string("a");
  const std::string& tns = target_a ? pair.a : pair.b;
  const std::string t_addr = target_a ? "10.205.0.1" : "10.205.0.2", p_addr = target_a ? "10.205.0.2" : "10.205.0.1";
  const std::string c = pair.a.substr(0, pair.a.size() - 2) + "-c";
  run_or_die("ip netns add " + c);
  guard.netns(c);
  run_or_die("ip -n " + c + " link set lo up");
  run_or_die("ip -n " + tns + " link add veth1 type veth peer name veth1 netns " + c);
  run_or_die("ip -n " + tns + " addr add 10.206.0.2/24 dev veth1");
  run_or_die("ip -n " + c + " addr add 10.206.0.3/24 dev veth1");
  run_or_die("ip -n " + c + " addr add " + p_addr + "/32 dev lo");
  for (const auto& ns : {tns, c}) run_or_die("ip -n " + ns + " link set veth1 up");
  run_or_die("ip -n " + c + " route add 10.205.0.0/24 via 10.206.0.2");
  run_or_die("ip netns exec " + tns +
             " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.veth1.rp_filter=0 net.ipv4.ip_forward=0");
  for (const auto& ns : {pair.a, pair.b}) run_or_die("ip -n " + ns + " link set veth0 mtu 1500");

  auto [da, db] = trusting_pair(dir, NoAddressAt::Neither, "10.205.0.1", "10.205.0.2");
  const std::string cg = make_cgroup(guard);
  auto pa = start(da, {}, prefix(cg, pair.a, cores_a));
  if (bench_host::ready_line(pa.out).empty()) die("host a");
  auto pb = start(db, {"--fixed-incoming", incoming.string()}, prefix(cg, pair.b, cores_b));
  if (bench_host::ready_line(pb.out).empty()) die("host b");
  auto ca = attach(da.dir);
  auto cb = attach(db.dir);
  wait_linked(ca.client, da, cb.client, db);

  std::printf("%s; load %s\nA %s on cores %s, B %s on %s, the flood from C on core %s; %.0f-s phases\n",
              cpu_model().c_str(), load().c_str(), da.host.c_str(), cores_a.c_str(), db.host.c_str(),
              cores_b.c_str(), core_c.c_str(), secs);
  Sender sender(ca.client, cb.client, da, db, src, incoming);
  // A warm-up transfer, and the packets A sends B while data moves.
  for (const auto t0 = Clock::now(); Clock::now() - t0 < std::chrono::seconds(2);) {
    sender.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<Captured> captured;
  {
    std::atomic<bool> done{false};
    std::thread capturing([&] {
      captured = capture(tns, 1024, std::chrono::seconds(10));
      done = true;
    });
    while (!done) {
      sender.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    capturing.join();
  }
  if (captured.empty()) die("no packets captured");
  std::printf("flooding %s; captured %zu packets from its peer, port %u -> %u\n", target_a ? "A" : "B", captured.size(), captured.front().src_port,
              captured.front().dst_port);

  std::vector<Datagram> random_pool, initial_pool, mutated_pool;
  for (int i = 0; i < 8192; ++i) {
    Datagram d(40 + rng() % 1361);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    random_pool.push_back(std::move(d));
    initial_pool.push_back(initial());
    auto m = captured[static_cast<std::size_t>(i) % captured.size()].bytes;
    m[rng() % m.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    mutated_pool.push_back(std::move(m));
  }
  const auto own = v4("10.206.0.3", 0);
  const auto as_peer = v4(p_addr, captured.front().src_port);
  const auto listen_port = v4(t_addr, target_a ? da.port : db.port);
  const auto conn_port = v4(t_addr, captured.front().dst_port);
  const pid_t target = target_a ? pa.pid : pb.pid;
  struct Kind {
    const char* name;
    const std::vector<Datagram>* pool;
    sockaddr_in from, to;
    double secs;
  };
  const std::vector<Kind> kinds{{"random", &random_pool, own, listen_port, secs},
                                {"initial", &initial_pool, own, listen_port, initial_secs},
                                {"mutated", &mutated_pool, own, conn_port, secs},
                                {"mutated_peer", &mutated_pool, as_peer, conn_port, secs}};
  const int flood_core = std::stoi(core_c);

  std::vector<Phase> phases;
  auto run_phase = [&](const std::string& name, const Kind* kind, double length) {
    Phase p{name};
    const double cpu0 = cpu_seconds(target);
    const long drops0 = rcvbuf_errors(tns);
    const std::uint64_t bytes0 = sender.poll();
    const auto t0 = Clock::now();
    std::atomic<bool> flooding{kind != nullptr};
    std::thread flooder;
    if (kind) {
      flooder = std::thread([&] {
        p.flood = flood(c, flood_core, *kind->pool, kind->from, kind->to, length);
        flooding = false;
      });
    }
    const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(length));
    std::uint64_t bytes = bytes0;
    while (Clock::now() < until || flooding) {
      bytes = sender.poll();
      p.rss_peak = std::max(p.rss_peak, status_kb(target));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (flooder.joinable()) flooder.join();
    p.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    p.mbps = static_cast<double>(bytes - bytes0) / 1e6 / p.secs;
    p.cpu = 100.0 * (cpu_seconds(target) - cpu0) / p.secs;
    p.drops = rcvbuf_errors(tns) - drops0;
    p.rss_end = status_kb(target);
    std::printf("  %-13s %7.1f MB/s  target's host %5.1f %% CPU, RSS peak %ld kB, end %ld kB; %ld receive-buffer drops",
                name.c_str(), p.mbps, p.cpu, p.rss_peak, p.rss_end, p.drops);
    if (kind)
      std::printf("; %.0f datagrams/s sent, %llu answers to C", static_cast<double>(p.flood.sent) / p.flood.secs,
                  static_cast<unsigned long long>(p.flood.answers));
    std::printf("  (load %s)\n", load().c_str());
    std::fflush(stdout);
    phases.push_back(p);
  };

  run_phase("quiet", nullptr, secs);
  for (const auto& k : kinds) {
    run_phase(k.name, &k, k.secs);
    run_phase("quiet", nullptr, secs);
  }
  std::printf("\nrate under each flood against the quiet phases on either side:\n");
  for (std::size_t i = 1; i + 1 < phases.size(); i += 2) {
    const double quiet = (phases[i - 1].mbps + phases[i + 1].mbps) / 2;
    const double need = phases[i].name == "mutated_peer" ? 0.25 : 0.5;
    std::printf("  %-13s %.2f (%.1f of %.1f MB/s; at least %.2f wanted: %s)\n", phases[i].name.c_str(),
                phases[i].mbps / quiet, phases[i].mbps, quiet, need, phases[i].mbps / quiet >= need ? "met" : "NOT met");
  }
  weftline_async::block_on(runtime().executor(), ca.client.close());
  weftline_async::block_on(runtime().executor(), cb.client.close());
  bench_host::stop(pb);
  bench_host::stop(pa);
  return 0;
}
