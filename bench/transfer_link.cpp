// A file sent over a real link, beside what a user would use instead, in the same run. Two
// network namespaces A and B joined by one veth pair (MTU 1500, 10.201.0.1 and .2), each side's
// processes pinned to two cores of their own. A test host in each namespace, paired through
// engine.sock (invitation and codes) and meeting at the stored address (no mDNS); B accepts into
// an incoming folder on disk and fsyncs as it always does. Rounds interleave, each tool once a
// round:
//   quillmar      A's transfer.send until B lists the transfer completed (polled every 10 ms);
//                 also apart: A's hash pass (until its row leaves hashing) and the rate over the
//                 link after it
//   scp           to a private sshd in B (its own config, host key, client key and port, all
//                 made afresh under the bench's directory; SFTP served inside sshd), with the
//                 default cipher and with aes128-gcm@openssh.com; timed as a user sees it, and
//                 again up to a `sync` of the received file. Without sshd: a TLS 1.3 stream
//                 (openssl s_server/s_client, TLS_AES_128_GCM_SHA256) instead.
//   tcp           one TCP stream from memory to memory between two threads of the bench, one in
//                 each namespace on its side's cores: what the link itself carries.
// The source is random data in a file under the bench's directory, read into the page cache
// first; each received file is checked once per tool (BLAKE3) and removed after each round.
// Before each tool a scratch file of the same size is written and removed beside the received
// ones, so every tool writes into memory in the same state (see `warm_free_memory`).
//
// Printed per tool: MB/s (10^6 bytes) median (min-max), CPU seconds per GiB of each side (a
// cgroup v2 per side and tool: the host, or sshd with its per-connection children and the scp
// and ssh it runs; usage_usec of cpu.stat), the ratio quillmar / scp aes128-gcm, and the UDP
// payload of the QUIC packets on the link: sampled on B's veth with an AF_PACKET socket during a
// warm-up transfer before the rounds (not counted, so the capture costs no round anything), GSO batches counted as the
// segments a wire would carry (their segment size, from the packet's virtio-net header).
//
// The bench's own threads (polling, checks, capture) keep off the sides' cores where the cores
// it may use leave any: run it under `taskset -c 2-7` with the default cores.
//
// Builds compared in one run: QUILLMAR_BENCH_ENGINE_HOSTS="release=PATH,bench=PATH" starts a pair
// of hosts for each engine-host program (each pair in cgroups of its own) and runs quillmar once
// per build in every round, in turn, so the builds meet the same spells of the machine. Context
// switches per GiB are each host's threads' (voluntary and involuntary, /proc/<pid>/task).
//
// A link that is not clean (the same for every tool; set up once, before the warm-up):
//   QUILLMAR_BENCH_LOSS     percent of packets dropped at random in each namespace's input (an
//                           nftables rule, so both directions lose), after the hosts are paired
//   QUILLMAR_BENCH_ROUTED   1: a router namespace between A and B (B on 10.202.0.2), so the hosts
//                           see a network path rather than their own subnet; loss and delay
//                           then apply behind the router (the delay on its link to B)
//   QUILLMAR_BENCH_LOOPBACK 1: no link at all: both sides in A on 127.0.0.1 (each still on its own
//                           cores and in its own cgroups), what the loopback figure compares
//   QUILLMAR_BENCH_RTT_MS   round trip added by a vde hub and wirefilter in place of the veth: a
//                           tap in each namespace, wirefilter delaying each direction half of it
//                           (see bench/link_faults.hpp; Debian's nftables and vde2)
//   QUILLMAR_BENCH_TUN      1: the sides' link is a tunnel rather than Ethernet: a tun device in
//                           each namespace on the same subnet, joined by a forwarder in the bench
//                           (on its own cores), which also makes QUILLMAR_BENCH_RTT_MS's delay;
//                           the hosts see a peer on their own subnet behind a tunnel interface
//
// Needs root; everything it makes (namespaces, cgroups, directory, processes) goes when it
// ends, on failure and on Ctrl-C too. Build with the bench preset:
//   cmake --preset bench && cmake --build --preset bench --target bench_transfer_link engine-host
//   build/bench/bench/bench_transfer_link
// Environment:
//   QUILLMAR_BENCH_MIB      size sent in MiB (default 1024)
//   QUILLMAR_BENCH_ROUNDS   rounds of each tool (default 3)
//   QUILLMAR_BENCH_CORES    cores of A and B, "A:B" as taskset lists them (default "4,5:6,7")
//   QUILLMAR_BENCH_DIR      where the bench's directory goes; not tmpfs (default: working
//                           directory)
//   QUILLMAR_BENCH_COLD     1: no scratch write before each tool (see `warm_free_memory`)
//   QUILLMAR_BENCH_SSHD     the sshd program (default /usr/sbin/sshd; a missing one means the
//                           TLS baseline; Debian's openssh-server)
//   QUILLMAR_BENCH_SCP_DEFAULT  0: no rounds of scp with its default cipher
//   QUILLMAR_BENCH_ENGINE_HOST  the engine-host to run instead of this build's (one build)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/magic.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "exit_guard.hpp"
#include "host_pair.hpp"
#include "link_bench.hpp"
#include "link_faults.hpp"
#include "netns_harness.hpp"
#include "payload.hpp"

extern char** environ;

namespace {

using namespace bench_pair;
using Clock = std::chrono::steady_clock;
using weftline_protocol::cbor::Value;
namespace fs = std::filesystem;

using bench_link::env_or;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A cgroup v2 of its own, for one side's processes of one tool; none where there is no cgroup2.
struct Cgroup {
  std::string path;
  double cpu_seconds() const {
    std::ifstream in(path + "/cpu.stat");
    std::string key;
    for (long long v; in >> key >> v;)
      if (key == "usage_usec") return static_cast<double>(v) / 1e6;
    return 0;
  }
};

// Where this process's cgroup lies in the cgroup2 hierarchy; empty without one.
std::string own_cgroup2() {
  std::ifstream mounts("/proc/self/mounts");
  std::string dev, dir, type, rest, root;
  while (mounts >> dev >> dir >> type && std::getline(mounts, rest))
    if (type == "cgroup2") root = dir;
  if (root.empty()) return {};
  std::ifstream own("/proc/self/cgroup");
  for (std::string line; std::getline(own, line);)
    if (line.starts_with("0::")) return root + (line.substr(3) == "/" ? "" : line.substr(3));
  return {};
}

Cgroup make_cgroup(bench_exit::Guard& guard, const std::string& name) {
  static const std::string parent = own_cgroup2();
  if (parent.empty()) return {};
  const std::string path = parent + "/quillmar-link-" + std::to_string(::getpid()) + "-" + name;
  if (::mkdir(path.c_str(), 0755) != 0) return {};
  guard.cgroup(path);
  return {path};
}

std::vector<int> cpu_list(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const auto dash = item.find('-');
    const int lo = std::stoi(item.substr(0, dash));
    const int hi = dash == std::string::npos ? lo : std::stoi(item.substr(dash + 1));
    for (int c = lo; c <= hi; ++c) out.push_back(c);
  }
  return out;
}

void pin_thread(const std::string& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpu_list(cores)) CPU_SET(c, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

using bench_link::enter_netns;
using bench_link::load;

// One end of the link: its namespace, cores and address, and a cgroup for the host and one for
// the other tools.
struct Side {
  std::string ns, cores, addr;
  Cgroup engine, tool;

  // `argv` run in this side's namespace, on its cores, in `cg`: the shell puts itself into the
  // cgroup before the program replaces it, so every process it starts is counted there too.
  std::vector<std::string> under(const Cgroup& cg, std::vector<std::string> argv) const {
    std::vector<std::string> out;
    if (!cg.path.empty()) out = {"sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", cg.path + "/cgroup.procs"};
    out.insert(out.end(), {"ip", "netns", "exec", ns, "taskset", "-c", cores});
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
};

// Starts `argv` (from PATH), standard input and output from and to the files given.
pid_t launch(std::vector<std::string> argv, const std::string& in = "/dev/null", const std::string& out = {}) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  if (!out.empty()) posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}
bool exits_ok(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One tool's rounds.
struct Sample {
  double secs = 0, cpu_send = 0, cpu_recv = 0;
  // Context switches of each side's host; none counted for the other tools.
  double switches_send = -1, switches_recv = -1;
};
struct Tool {
  std::string name;
  std::vector<Sample> runs;
};

double median(std::vector<double> v) {
  std::ranges::sort(v);
  const auto n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Link {
  Side a, b;
  std::string dev = "veth0";  // each side's end of the link
  std::uint64_t bytes = 0;
  fs::path dir, src, incoming;
  double gib() const { return static_cast<double>(bytes) / (1ULL << 30); }
  double mbps(double secs) const { return static_cast<double>(bytes) / 1e6 / secs; }

  // CPU of both sides' cgroups for a tool, before and after `run`.
  template <class F>
  Sample measured(const Cgroup& send, const Cgroup& recv, F run) const {
    const double s0 = send.cpu_seconds(), r0 = recv.cpu_seconds();
    const auto t0 = Clock::now();
    run();
    return {since(t0), send.cpu_seconds() - s0, recv.cpu_seconds() - r0};
  }
  // Free memory made ready for the receiver's page cache, the same for every tool: a scratch
  // file of the payload's size written next to where files arrive, then removed. On a virtual
  // machine whose guest reports free pages to its host, pages freed a second or more before are
  // handed back and cost the next writer a host fault each: 1 GiB written into them took
  // 1.3-1.6 s of system time here against 0.2-0.3 s just after a removal. Without this, each
  // tool would be timed on whatever the one before it left (scp right after quillmar's file
  // went, quillmar after a pause). QUILLMAR_BENCH_COLD=1 leaves it out.
  void warm_free_memory() const {
    if (env_or("QUILLMAR_BENCH_COLD", 0L) != 0) return;
    const auto scratch = incoming / "warm.bin";
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("open " + scratch.string());
    const std::vector<char> block(1 << 20, 1);
    for (std::uint64_t done = 0; done < bytes; done += block.size())
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) die("write warm.bin");
    ::close(fd);
    fs::remove(scratch);
  }
  // The received file checked against the source once per tool, then removed.
  void received(const fs::path& got, bool check) const {
    if (check && !(fs::exists(got) && bench_payload::digest_of(got) == bench_payload::digest_of(src)))
      die("received file differs: " + got.string());
    fs::remove(got);
  }
};

// UDP payloads of the QUIC packets arriving on B's veth, sampled by an AF_PACKET socket in B
// (nothing else on the link is UDP: the hosts run without discovery).
class Capture {
 public:
  Capture(const std::string& ns, const std::string& dev, std::size_t limit) {
    thread_ = std::thread([this, ns, dev, limit] { run(ns, dev, limit); });
  }
  ~Capture() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string report() const {
    if (sizes_.empty()) return "no QUIC packets seen";
    std::uint64_t segments = 0;
    for (const auto& [size, n] : sizes_) segments += n;
    const auto common = std::ranges::max_element(sizes_, {}, [](const auto& e) { return e.second; });
    return fmt::format(
        "UDP payload on the wire: most common {} bytes ({:.0f} % of {} segments), largest {} bytes; {} packets "
        "sampled on B's link, {} of them GSO batches of {:.1f} segments on average",
        common->first, 100.0 * static_cast<double>(common->second) / static_cast<double>(segments), segments,
        sizes_.rbegin()->first, packets_, batches_,
        batches_ ? static_cast<double>(batched_segments_) / static_cast<double>(batches_) : 0.0);
  }

 private:
  // The packet socket sees what veth hands B: a GSO batch arrives whole, its virtio-net header
  // giving the segment size that each datagram on a wire would carry.
  void run(const std::string& ns, const std::string& dev, std::size_t limit) {
    enter_netns(ns);
    const int fd = bench_link::packet_socket(dev.c_str());
    if (fd < 0) return;
    constexpr std::size_t kVnet = 10, kEth = 14;
    constexpr std::uint8_t kGsoUdpL4 = 5;
    std::uint8_t buf[256];
    while (!stop_ && packets_ < limit) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < static_cast<ssize_t>(kVnet + kEth + 28) || from.sll_pkttype == PACKET_OUTGOING) continue;
      const std::uint8_t* eth = buf + kVnet;
      if (eth[12] != 0x08 || eth[13] != 0x00) continue;
      const std::uint8_t* ip = eth + kEth;
      const std::size_t ihl = (ip[0] & 15u) * 4u;
      if (ip[9] != IPPROTO_UDP || static_cast<std::size_t>(n) < kVnet + kEth + ihl + 8) continue;
      const std::uint8_t* udp = ip + ihl;
      const std::size_t payload = static_cast<std::size_t>((udp[4] << 8) | udp[5]) - 8;
      std::uint16_t gso_size = 0;
      std::memcpy(&gso_size, buf + 4, 2);
      ++packets_;
      if ((buf[1] & 0x7f) == kGsoUdpL4 && gso_size > 0 && payload > gso_size) {
        ++batches_;
        batched_segments_ += (payload + gso_size - 1) / gso_size;
        sizes_[gso_size] += payload / gso_size;
        if (payload % gso_size) ++sizes_[payload % gso_size];
      } else {
        ++sizes_[payload];
      }
    }
    ::close(fd);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::map<std::size_t, std::uint64_t> sizes_;
  std::uint64_t packets_ = 0, batches_ = 0, batched_segments_ = 0;
};

// Context switches of a process's threads so far.
double context_switches(pid_t pid) {
  double n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        n += std::stod(line.substr(line.find(':') + 1));
  }
  return n;
}

// The engine hosts and their clients.
struct Hosts {
  Device a, b;
  bench_host::Process pa, pb;
  std::optional<ipc::client::Client::Attached> ca, cb;

  void stop() {
    for (auto* c : {&ca, &cb})
      if (*c) weftline_async::block_on(runtime().executor(), (*c)->client.close());
    ca.reset();
    cb.reset();
    if (pb.pid > 0) bench_host::stop(pb);
    if (pa.pid > 0) bench_host::stop(pa);
    pa = pb = {};
  }
};

// One engine-host program under test: its name in the output, its hosts and their cgroups.
struct Build {
  std::string label, program;
  Cgroup a, b;
  Hosts hosts;
};

// QUILLMAR_BENCH_ENGINE_HOSTS ("label=path,..."), else one build named quillmar.
std::vector<Build> builds_wanted() {
  std::vector<Build> out;
  std::istringstream in(env_or("QUILLMAR_BENCH_ENGINE_HOSTS", ""));
  for (std::string item; std::getline(in, item, ',');) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) die("QUILLMAR_BENCH_ENGINE_HOSTS is label=path,label=path");
    out.push_back({"quillmar " + item.substr(0, eq), item.substr(eq + 1), {}, {}, {}});
  }
  if (out.empty()) out.push_back({"quillmar", bench_host::engine_host_program(), {}, {}, {}});
  return out;
}

// Two new devices, started and paired through their engine.sock as a user's client does (B
// joins A's invitation, which carries A's address on the link); B then accepts A's files by
// itself.
Hosts start_hosts(const Link& link, const Build& build, const std::string& tag) {
  using weftline_protocol::cbor::Value;
  for (const char* d : {"a", "b"}) fs::create_directories(link.dir / (d + tag));
  Hosts h{make_device(link.dir / ("a" + tag)), make_device(link.dir / ("b" + tag)), {}, {}, {}, {}};
  h.a.host = link.a.addr;
  h.b.host = link.b.addr;
  h.pa = start(h.a, {}, link.a.under(build.a, {}), build.program);
  if (bench_host::ready_line(h.pa.out).empty()) die("host a");
  h.pb = start(h.b, {"--fixed-incoming", link.incoming.string()}, link.b.under(build.b, {}), build.program);
  if (bench_host::ready_line(h.pb.out).empty()) die("host b");
  h.ca.emplace(attach(h.a.dir));
  h.cb.emplace(attach(h.b.dir));
  join_invitation(h.ca->client, h.cb->client);
  confirm_pairing(h.ca->client, h.cb->client);
  const pipc::PeerPolicy automatic{.accept_mode = pipc::AcceptMode::Auto};
  auto set = weftline_async::block_on(
      runtime().executor(),
      h.cb->client.call(ipc::client::Method::PeerSetPolicy, {{1, Value::text(h.a.id)}, {2, automatic.to_value()}}));
  if (!set) die("peer.set_policy: " + set.error().message());
  wait_linked(h.ca->client, h.a, h.cb->client, h.b);
  return h;
}

// With `sample`, the link's packets are sampled once a tenth of the data is there (past the hash
// pass and the connection's ramp), into `packets`, and the received file is checked.
// `hash_pass`: seconds until A's row leaves hashing (A hashes the whole file before it offers
// it), the rest being the pass over the link.
Sample quillmar_round(const Link& link, Build& build, bool sample, double& hash_pass,
                      std::string* packets = nullptr) {
  auto& h = build.hosts;
  std::optional<Capture> capture;
  hash_pass = 0;
  link.warm_free_memory();
  const double w0 = context_switches(h.pa.pid), v0 = context_switches(h.pb.pid);
  auto s = link.measured(build.a, build.b, [&] {
    const Value id = send_file(h.ca->client, h.b.id, link.src);
    for (const auto t0 = Clock::now();; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      if (hash_pass == 0) {
        const auto out = transfer_row(h.ca->client, id, h.b.id, pipc::Direction::Outgoing);
        if (out && out->state != pipc::TransferState::Hashing && out->state != pipc::TransferState::Queued &&
            out->state != pipc::TransferState::Unknown)
          hash_pass = since(t0);
      }
      const auto row = transfer_row(h.cb->client, id, h.a.id, pipc::Direction::Incoming);
      const auto state = row ? row->state : pipc::TransferState::Unknown;
      if (sample && !capture && row && row->offset >= link.bytes / 10) capture.emplace(link.b.ns, link.dev, 50000);
      if (state == pipc::TransferState::Completed) break;
      if (state == pipc::TransferState::Failed || state == pipc::TransferState::Cancelled) die("transfer ended");
      if (Clock::now() - t0 > std::chrono::minutes(10)) die("transfer not done within 10 minutes");
    }
  });
  s.switches_send = context_switches(h.pa.pid) - w0;
  s.switches_recv = context_switches(h.pb.pid) - v0;
  if (capture) {
    capture->stop();
    if (packets) *packets = capture->report();
  }
  link.received(link.incoming / link.src.filename(), sample);
  return s;
}

// The baseline: scp to a private sshd in B, or openssl's TLS 1.3 stream where there is none.
class Baseline {
 public:
  static constexpr const char* kPort = "2222";

  Baseline(const Link& link, std::string sshd) : link_(link), sshd_(std::move(sshd)) {
    const auto dir = link.dir / "ssh";
    fs::create_directories(dir);
    key_ = (dir / "client").string();
    if (::access(sshd_.c_str(), X_OK) == 0) {
      start_sshd(dir);
    } else {
      std::printf("%s is not there (apt-get install openssh-server): the baseline is a TLS 1.3 stream instead\n",
                  sshd_.c_str());
      sshd_.clear();
      if (!bench_payload::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-nodes", "-days", "1", "-subj", "/CN=bench", "-keyout", (dir / "tls.key").string(),
                               "-out", (dir / "tls.crt").string()}))
        die("openssl req");
      if (::mkfifo((dir / "hold").c_str(), 0600) != 0) die("mkfifo");
    }
  }
  ~Baseline() {
    if (sshd_pid_ > 0) {
      ::kill(sshd_pid_, SIGTERM);
      ::waitpid(sshd_pid_, nullptr, 0);
    }
  }
  bool ssh() const { return !sshd_.empty(); }

  // Seconds as a user sees them, and up to a sync of the received file.
  std::pair<Sample, Sample> round(const std::string& cipher, bool first) const {
    const auto got = link_.incoming / link_.src.filename();
    link_.warm_free_memory();
    const auto plain = link_.measured(link_.a.tool, link_.b.tool, [&] { ssh() ? scp(got, cipher) : tls(got); });
    auto synced = link_.measured(link_.a.tool, link_.b.tool, [&] {
      if (!exits_ok(launch(link_.b.under(link_.b.tool, {"sync", got.string()})))) die("sync");
    });
    synced = {plain.secs + synced.secs, plain.cpu_send + synced.cpu_send, plain.cpu_recv + synced.cpu_recv};
    link_.received(got, first);
    return {plain, synced};
  }

 private:
  std::vector<std::string> ssh_options() const {
    return {"-F", "/dev/null",
            "-i", key_,
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR",
            "-o", "BatchMode=yes"};
  }
  void start_sshd(const fs::path& dir) {
    for (const char* k : {"host", "client"})
      if (!bench_payload::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / k).string()}))
        die("ssh-keygen");
    fs::copy_file(dir / "client.pub", dir / "authorized_keys");
    std::ofstream(dir / "sshd_config") << "ListenAddress " << link_.b.addr << "\nHostKey " << (dir / "host").string()
                                       << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
                                       << "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                          "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPidFile none\n"
                                          "LogLevel ERROR\nSubsystem sftp internal-sftp\n";
    // scp speaks SFTP, served inside sshd: an sftp-server program would start through the
    // account's login shell, whose start-up files (root's here run pyenv, about 1.5 s of CPU)
    // would count as the copy's.
    // sshd insists on its privilege separation directory, which only its package's service makes.
    fs::create_directories("/run/sshd");
    sshd_pid_ =
        launch(link_.b.under(link_.b.tool, {sshd_, "-D", "-e", "-f", (dir / "sshd_config").string(), "-p", kPort}));
    // Quiet (ssh keeps an option's first value): the first tries are refused until sshd listens.
    std::vector<std::string> probe{"ssh", "-o", "LogLevel=QUIET"};
    for (auto& o : ssh_options()) probe.push_back(std::move(o));
    probe.insert(probe.end(), {"-p", kPort, "root@" + link_.b.addr, "true"});
    for (int i = 0;; ++i) {
      if (exits_ok(launch(link_.a.under(link_.a.tool, probe)))) break;
      if (i == 50) die("sshd in B does not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void scp(const fs::path& got, const std::string& cipher) const {
    auto argv = ssh_options();
    argv.insert(argv.begin(), {"scp", "-q", "-P", kPort});
    if (!cipher.empty()) argv.insert(argv.end(), {"-c", cipher});
    argv.insert(argv.end(), {link_.src.string(), "root@" + link_.b.addr + ":" + got.string()});
    if (!exits_ok(launch(link_.a.under(link_.a.tool, argv)))) die("scp");
  }
  // The server's standard input is a FIFO it holds open itself, and the client has no command
  // letters: either program ends the connection at an end of its input or at a line beginning
  // "Q", which random data has. No session tickets either: the client never reads them, and
  // closing with them unread resets the connection under the data still in flight.
  void tls(const fs::path& got) const {
    const auto dir = link_.dir / "ssh";
    const std::vector<std::string> suite{"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-quiet"};
    auto server = std::vector<std::string>{"sh",
                                           "-c",
                                           "exec \"$@\" <>\"$0\"",
                                           (dir / "hold").string(),
                                           "openssl",
                                           "s_server",
                                           "-accept",
                                           link_.b.addr + ":" + kPort,
                                           "-cert",
                                           (dir / "tls.crt").string(),
                                           "-key",
                                           (dir / "tls.key").string(),
                                           "-naccept",
                                           "1",
                                           "-num_tickets",
                                           "0"};
    server.insert(server.end(), suite.begin(), suite.end());
    const pid_t s = launch(link_.b.under(link_.b.tool, server), "/dev/null", got.string());
    for (int i = 0;
         quillmar_test::netns::sh_out("ip netns exec " + link_.b.ns + " ss -Hltn 'sport = :" + kPort + "'").empty();
         ++i) {
      if (i == 100) die("openssl s_server does not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto client = std::vector<std::string>{"openssl", "s_client", "-connect", link_.b.addr + ":" + kPort};
    client.insert(client.end(), suite.begin(), suite.end());
    client.insert(client.end(), {"-no_ign_eof", "-nocommands"});
    if (!exits_ok(launch(link_.a.under(link_.a.tool, client), link_.src.string(), "/dev/null"))) die("s_client");
    if (!exits_ok(s)) die("s_server");
  }

  const Link& link_;
  std::string sshd_, key_;
  pid_t sshd_pid_ = -1;
};

double thread_cpu_seconds() {
  rusage r{};
  ::getrusage(RUSAGE_THREAD, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// One TCP stream from memory to memory: a receiving thread in B, a sending one in A, each on
// its side's cores; the seconds from connect until the receiver has every byte, and each
// thread's CPU.
Sample tcp_round(const Link& link) {
  constexpr std::uint16_t kPort = 5201;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kPort);
  ::inet_pton(AF_INET, link.b.addr.c_str(), &at.sin_addr);
  std::promise<void> listening;
  auto ready = listening.get_future();
  Sample s;
  Clock::time_point start, end;
  std::thread receiver([&] {
    enter_netns(link.b.ns);
    pin_thread(link.b.cores);
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(l, 1) != 0) die("tcp listen");
    listening.set_value();
    const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    const double cpu0 = thread_cpu_seconds();
    std::vector<char> buf(1 << 20);
    while (::read(c, buf.data(), buf.size()) > 0) {
    }
    end = Clock::now();
    s.cpu_recv = thread_cpu_seconds() - cpu0;
    ::close(c);
    ::close(l);
  });
  ready.wait();
  std::thread sender([&] {
    enter_netns(link.a.ns);
    pin_thread(link.a.cores);
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const double cpu0 = thread_cpu_seconds();
    start = Clock::now();
    if (::connect(c, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) die("tcp connect");
    std::vector<char> buf(1 << 20, 'q');
    for (std::uint64_t left = link.bytes; left > 0;) {
      const ssize_t n = ::write(c, buf.data(), std::min<std::uint64_t>(left, buf.size()));
      if (n <= 0) die("tcp write");
      left -= static_cast<std::uint64_t>(n);
    }
    s.cpu_send = thread_cpu_seconds() - cpu0;
    ::close(c);
  });
  sender.join();
  receiver.join();
  s.secs = std::chrono::duration<double>(end - start).count();
  return s;
}

void print_round(const Link& link, const std::string& name, const Sample& s) {
  std::printf("  %-24s %8.1f MB/s  %6.2f s  cpu s/GiB send %.2f recv %.2f", name.c_str(), link.mbps(s.secs), s.secs,
              s.cpu_send / link.gib(), s.cpu_recv / link.gib());
  if (s.switches_send >= 0)
    std::printf("  switches/GiB send %.0f recv %.0f", s.switches_send / link.gib(), s.switches_recv / link.gib());
  std::printf("\n");
  std::fflush(stdout);
}

// The tool's median MB/s.
double summary(const Link& link, const Tool& t) {
  std::vector<double> rate, send, recv, sw_send, sw_recv;
  for (const auto& s : t.runs) {
    rate.push_back(link.mbps(s.secs));
    send.push_back(s.cpu_send / link.gib());
    recv.push_back(s.cpu_recv / link.gib());
    sw_send.push_back(s.switches_send / link.gib());
    sw_recv.push_back(s.switches_recv / link.gib());
  }
  const double m = median(rate);
  std::printf("%-26s %8.1f MB/s (%.1f-%.1f)  cpu s/GiB send %.2f (%.2f-%.2f) recv %.2f (%.2f-%.2f)", t.name.c_str(), m,
              *std::ranges::min_element(rate), *std::ranges::max_element(rate), median(send),
              *std::ranges::min_element(send), *std::ranges::max_element(send), median(recv),
              *std::ranges::min_element(recv), *std::ranges::max_element(recv));
  if (!t.runs.empty() && t.runs.front().switches_send >= 0)
    std::printf("  switches/GiB send %.0f recv %.0f", median(sw_send), median(sw_recv));
  std::printf("  (%zu rounds, medians)\n", t.runs.size());
  return m;
}

// This process (its polling and its checks) off the sides' cores, where it can be.
void pin_self_away(const Link& link) {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (const auto* s : {&link.a, &link.b})
    for (int c : cpu_list(s->cores)) CPU_CLR(c, &set);
  if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main() {
  bench_exit::Guard guard;
  if (!bench_link::running_as_root("bench_transfer_link", "network namespaces, cgroups, a packet socket")) return 2;
  const long rounds = env_or("QUILLMAR_BENCH_ROUNDS", 3L);
  const std::string cores = env_or("QUILLMAR_BENCH_CORES", "4,5:6,7");
  const auto colon = cores.find(':');
  if (colon == std::string::npos) die("QUILLMAR_BENCH_CORES is A:B, e.g. 4,5:6,7");

  Link link;
  link.bytes = static_cast<std::uint64_t>(env_or("QUILLMAR_BENCH_MIB", 1024L)) << 20;
  link.a.cores = cores.substr(0, colon);
  link.b.cores = cores.substr(colon + 1);
  pin_self_away(link);

  const fs::path base = env_or("QUILLMAR_BENCH_DIR", fs::current_path().c_str());
  std::string tmpl = (base / "quillmar-link-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp in " + base.string());
  guard.dir(tmpl);
  link.dir = tmpl;
  struct statfs fsinfo {};
  if (::statfs(link.dir.c_str(), &fsinfo) == 0 && fsinfo.f_type == TMPFS_MAGIC)
    die(base.string() + " is tmpfs: QUILLMAR_BENCH_DIR must be on a disk");
  link.src = link.dir / "payload.bin";
  link.incoming = link.dir / "incoming";
  fs::create_directories(link.incoming);

  quillmar_test::netns::Pair pair;
  const auto made = pair.make("10.201.0", "fd00:201::");
  guard.netns(pair.a);
  guard.netns(pair.b);
  if (made) die(*made);
  for (const auto& ns : {pair.a, pair.b})
    if (quillmar_test::netns::sh("ip -n " + ns + " link set veth0 mtu 1500") != 0) die("mtu");
  link.a.ns = pair.a;
  link.b.ns = pair.b;
  link.a.addr = "10.201.0.1";
  link.b.addr = "10.201.0.2";
  const bool loopback = env_or("QUILLMAR_BENCH_LOOPBACK", 0L) != 0;
  if (loopback) {
    link.b.ns = link.a.ns;
    link.a.addr = link.b.addr = "127.0.0.1";
    link.dev = "lo";
  }
  auto builds = builds_wanted();
  for (std::size_t i = 0; i < builds.size(); ++i) {
    builds[i].a = make_cgroup(guard, "a-engine" + std::to_string(i));
    builds[i].b = make_cgroup(guard, "b-engine" + std::to_string(i));
  }
  link.a.tool = make_cgroup(guard, "a-tool");
  link.b.tool = make_cgroup(guard, "b-tool");
  if (builds[0].a.path.empty()) std::printf("no cgroup2 to count CPU in: the CPU figures read 0\n");

  const long loss = env_or("QUILLMAR_BENCH_LOSS", 0L), rtt_ms = env_or("QUILLMAR_BENCH_RTT_MS", 0L);
  const bool routed = !loopback && env_or("QUILLMAR_BENCH_ROUTED", 0L) != 0;
  const bool tunnel = env_or("QUILLMAR_BENCH_TUN", 0L) != 0;
  if (tunnel && (routed || loopback)) die("QUILLMAR_BENCH_TUN goes with neither ROUTED nor LOOPBACK");
  bench_faults::TunLink tun;
  if (tunnel) {
    if (const auto failed =
            tun.open(link.a.ns, link.b.ns, link.dev, "tun0", "10.201.0.1/24", "10.201.0.2/24", rtt_ms))
      die(*failed);
    link.dev = "tun0";
  }
  std::string router;
  if (routed) {
    router = pair.a.substr(0, pair.a.size() - 1) + "r";
    guard.netns(router);
    if (const auto failed = bench_faults::add_router(link.a.ns, link.b.ns, router)) die(*failed);
    link.b.addr = "10.202.0.2";
  }
  if (rtt_ms > 0 && !tunnel) {
    // wirefilter and its hub on the bench's own cores.
    cpu_set_t own;
    ::sched_getaffinity(0, sizeof own, &own);
    std::string mine;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &own)) mine += (mine.empty() ? "" : ",") + std::to_string(c);
    const auto cg = make_cgroup(guard, "faults");
    const std::string procs = cg.path.empty() ? "" : cg.path + "/cgroup.procs";
    const auto failed =
        routed ? bench_faults::add_delay(router, link.b.ns, "rb", "tap0", "10.202.0.254/24", "10.202.0.2/24", rtt_ms,
                                         link.dir / "vde", mine, procs)
               : bench_faults::add_delay(link.a.ns, link.b.ns, link.dev, "tap0", "10.201.0.1/24", "10.201.0.2/24",
                                         rtt_ms, link.dir / "vde", mine, procs);
    if (failed) die(*failed);
    if (routed && quillmar_test::netns::sh("ip -n " + link.b.ns + " route add default via 10.202.0.254") != 0)
      die("route in B");
    link.dev = "tap0";
  }

  bench_payload::make_file(link.src, link.bytes);
  (void)bench_payload::digest_of(link.src);  // into the page cache, for every tool alike

  for (std::size_t i = 0; i < builds.size(); ++i) builds[i].hosts = start_hosts(link, builds[i], std::to_string(i));
  Baseline baseline(link, env_or("QUILLMAR_BENCH_SSHD", "/usr/sbin/sshd"));
  const bool scp_default = baseline.ssh() && env_or("QUILLMAR_BENCH_SCP_DEFAULT", 1L) != 0;
  const std::string gcm = baseline.ssh() ? "scp aes128-gcm" : "tls aes128-gcm";
  std::vector<Tool> tools;
  for (const auto& b : builds) tools.push_back({b.label, {}});
  if (scp_default) tools.insert(tools.end(), {{"scp default", {}}, {"scp default + sync", {}}});
  tools.insert(tools.end(), {{gcm, {}}, {gcm + " + sync", {}}, {"tcp memory to memory", {}}});
  if (loss > 0)
    for (const auto& ns : {link.a.ns, link.b.ns})
      if (const auto failed = bench_faults::add_loss(ns, loss)) die(*failed);

  std::printf("%s between %s and %s; A on cores %s, B on %s; %.0f MiB from %s; %ld rounds; load %s\n",
              loopback     ? "loopback"
              : tunnel     ? "tun link (the bench's forwarder), MTU 1500"
              : rtt_ms > 0 ? (routed ? "router, then a vde link (wirefilter), MTU 1500" : "vde link (wirefilter), MTU 1500")
                           : (routed ? "veth, router, veth, MTU 1500" : "veth link MTU 1500"), link.a.addr.c_str(), link.b.addr.c_str(),
              link.a.cores.c_str(), link.b.cores.c_str(), static_cast<double>(link.bytes) / (1 << 20),
              link.dir.c_str(), rounds, load().c_str());
  std::printf("faults: %ld %% loss each way, %ld ms round trip added; ping at rest: %s ms (min/avg/max/mdev)\n", loss,
              rtt_ms, bench_faults::ping_rtt(link.a.ns, link.b.addr).c_str());
  for (const auto& b : builds) std::printf("%s: %s\n", b.label.c_str(), b.program.c_str());
  std::fflush(stdout);
  std::string packets = "no QUIC packets seen";
  for (auto& b : builds) {
    double hashed = 0;
    const auto s = quillmar_round(link, b, true, hashed, &packets);
    std::printf("warm-up transfer, not counted: %.1f MB/s\n%s %s\n", link.mbps(s.secs), b.label.c_str(),
                packets.c_str());
  }
  std::vector<std::vector<double>> hash_passes(builds.size()), data_passes(builds.size());
  for (long r = 1; r <= rounds; ++r) {
    std::printf("round %ld (load %s)\n", r, load().c_str());
    std::size_t t = 0;
    auto add = [&](const Sample& s) {
      print_round(link, tools[t].name, s);
      tools[t++].runs.push_back(s);
    };
    // Builds in turn, the first of them first in odd rounds and last in even ones.
    for (std::size_t k = 0; k < builds.size(); ++k) {
      const std::size_t i = r % 2 ? k : builds.size() - 1 - k;
      double hashed = 0;
      const auto s = quillmar_round(link, builds[i], false, hashed);
      print_round(link, tools[i].name, s);
      tools[i].runs.push_back(s);
      hash_passes[i].push_back(hashed);
      data_passes[i].push_back(link.mbps(s.secs - hashed));
      std::printf("  %-24s %8.1f MB/s  after a hash pass of %.2f s\n", "  over the link", data_passes[i].back(), hashed);
    }
    t = builds.size();
    if (scp_default) {
      const auto [plain, synced] = baseline.round("", r == 1);
      add(plain);
      add(synced);
    }
    const auto [plain, synced] = baseline.round("aes128-gcm@openssh.com", r == 1);
    add(plain);
    add(synced);
    add(tcp_round(link));
  }

  std::printf("\nover %ld rounds (load %s):\n", rounds, load().c_str());
  std::map<std::string, double> rate;
  for (const auto& t : tools) rate[t.name] = summary(link, t);
  for (std::size_t i = 0; i < builds.size(); ++i) {
    const auto& hp = hash_passes[i];
    const auto& dp = data_passes[i];
    const auto& name = builds[i].label;
    std::printf("%s: hash pass %.2f s (%.2f-%.2f); over the link after it %.1f MB/s (%.1f-%.1f) (medians)\n",
                name.c_str(), median(hp), *std::ranges::min_element(hp), *std::ranges::max_element(hp), median(dp),
                *std::ranges::min_element(dp), *std::ranges::max_element(dp));
    std::printf("%s / %s: %.2f (as a user sees it), %.2f (with its sync)\n", name.c_str(), gcm.c_str(),
                rate[name] / rate[gcm], rate[name] / rate[gcm + " + sync"]);
  }
  std::printf("%s %s\n", builds.back().label.c_str(), packets.c_str());
  for (auto& b : builds) b.hosts.stop();
  return 0;
}
