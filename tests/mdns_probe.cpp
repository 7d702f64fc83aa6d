// The mDNS probe: runs one side of a LAN discovery test inside a network namespace that the
// test made. It runs the mDNS backend, the whole discovery service, or a plain socket on port
// 5353, takes commands on stdin and prints what it sees on stdout, one line each:
//
//   quillmar_mdns_probe backend [v4]       resolved <instance> <port> <addr,...> <key=value;...> | removed <instance>
//                                          (v4: the published port is served on IPv4 alone)
//   quillmar_mdns_probe discovery <port> <own secret hex> [<peer>=<secret hex>...]
//                                          seen <peer> <addr:port,...> | gone <peer>
//   quillmar_mdns_probe raw [noreuse]      dgram <source> <port> <destination> <ttl or hops> <hex> <ns>
//                                          (<ns>: the kernel's receive time, so a probe scheduled
//                                          late does not shift when a datagram arrived)
//
// Commands: publish <instance> <tag> <port>, withdraw (backend); renew, stop, secret <hex>
// (discovery); send <address> <port> <hex> from port 5353, ask <address> <hex> from an
// ephemeral port, flood <seconds> <rate> (raw); quit. Every mode prints "ready" once it runs, or "error <text>".
//
// It refuses to run outside a namespace the tests made, above all in the machine's own network
// namespace, so no multicast it sends can reach a real interface.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mdns/packet.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_discovery/backend.hpp"
#include "weftline_discovery/service.hpp"

namespace {

namespace asio = boost::asio;
using namespace weftline_discovery;

std::mutex out_mu;

// With QUILLMAR_PROBE_STAMP set, every line ends with " @<monotonic microseconds>", so that
// a benchmark can time what happens between two probes.
const bool stamp = std::getenv("QUILLMAR_PROBE_STAMP") != nullptr;

void say(std::string line) {
  if (stamp) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    line += " @" + std::to_string(us);
  }
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// True inside a namespace that the tests made: not PID 1's (where that can be read) and one of
// the named namespaces "qm-mdns-*" under /run/netns. Where PID 1's namespace cannot be read (a
// sandbox may hide it), the second check alone keeps the probe off the machine's own links.
bool in_test_namespace() {
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  auto same = [&](const struct stat& o) { return o.st_ino == self.st_ino && o.st_dev == self.st_dev; };
  if (struct stat init {}; ::stat("/proc/1/ns/net", &init) == 0 && same(init)) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    if (!entry.path().filename().string().starts_with("qm-mdns-")) continue;
    if (struct stat named {}; ::stat(entry.path().c_str(), &named) == 0 && same(named)) return true;
  }
  return false;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xf]);
  }
  return out;
}

std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::optional<matcher::DiscoverySecret> secret_from_hex(const std::string& s) {
  auto b = unhex(s);
  if (b.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> a;
  std::copy(b.begin(), b.end(), a.begin());
  return matcher::DiscoverySecret(a);
}

std::string print_event(const record::BrowseEvent& ev) {
  if (const auto* r = std::get_if<record::Resolved>(&ev)) {
    std::string addrs, txt;
    for (const auto& a : r->addrs) addrs += (addrs.empty() ? "" : ",") + a.to_string();
    for (const auto& e : r->txt) txt += (txt.empty() ? "" : ";") + e.key + (e.value ? "=" + *e.value : "");
    return "resolved " + r->instance + " " + std::to_string(r->port) + " " + (addrs.empty() ? "-" : addrs) + " " +
           (txt.empty() ? "-" : txt);
  }
  return "removed " + std::get<record::Removed>(ev).instance;
}

std::string print_event(const service::DiscoveryEvent& ev) {
  if (const auto* s = std::get_if<service::Seen>(&ev)) {
    std::string addrs;
    for (const auto& a : s->addrs) {
      const std::string ip = a.address().to_string();
      addrs += (addrs.empty() ? "" : ",") + (a.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(a.port());
    }
    return "seen " + s->peer + " " + (addrs.empty() ? "-" : addrs);
  }
  return "gone " + std::get<service::Gone>(ev).peer;
}

template <class T>
asio::awaitable<void> print_all(weftline_async::Receiver<T> rx) {
  while (auto ev = co_await rx.recv()) say(print_event(*ev));
  say("events-closed");
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

int run_backend(weftline_async::Runtime& rt, bool v4_only) {
  if (stamp) say("starting");
  backend::SystemMdns::Options options;
  options.served.v6 = !v4_only;
  auto started = backend::SystemMdns::start(rt.executor(), backend::kBrowseBuffer, options);
  if (!started) {
    say("error " + started.error().display());
    return 1;
  }
  auto mdns = std::move(started->first);
  weftline_async::spawn(rt.executor(), print_all(std::move(started->second)));
  say("ready");
  for (std::string line; std::getline(std::cin, line);) {
    auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "publish" && w.size() == 4) {
      auto r = mdns->publish(record::LocalRecord{w[1], w[2], static_cast<std::uint16_t>(std::stoi(w[3]))});
      say(r ? "published" : "error " + r.error().display());
    } else if (w[0] == "withdraw") {
      auto r = mdns->withdraw();
      say(r ? "withdrawn" : "error " + r.error().display());
    } else if (w[0] == "quit") {
      break;
    }
  }
  mdns.reset();
  return 0;
}

int run_discovery(weftline_async::Runtime& rt, const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  const auto port = static_cast<std::uint16_t>(std::stoi(args[0]));
  auto own = secret_from_hex(args[1]);
  if (!own) return 2;
  std::vector<matcher::PeerSecret> peers;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const auto eq = args[i].find('=');
    auto s = eq == std::string::npos ? std::nullopt : secret_from_hex(args[i].substr(eq + 1));
    if (!s) return 2;
    peers.push_back({args[i].substr(0, eq), std::move(*s)});
  }
  if (stamp) say("starting");
  auto mdns = backend::SystemMdns::start(rt.executor(), backend::kBrowseBuffer);
  if (!mdns) {
    say("error " + mdns.error().display());
    return 1;
  }
  auto d = service::Discovery::start(rt.executor(), std::move(mdns->first), std::move(mdns->second), port, *own, peers);
  if (!d) {
    say("error " + d.error().display());
    return 1;
  }
  auto disc = std::move(d->first);
  weftline_async::spawn(rt.executor(), print_all(std::move(d->second)));
  say("ready");
  for (std::string line; std::getline(std::cin, line);) {
    auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "renew") {
      (void)weftline_async::block_on(rt.executor(), disc->renew());
      say("renewed");
    } else if (w[0] == "secret" && w.size() == 2) {
      auto s = secret_from_hex(w[1]);
      if (s) (void)weftline_async::block_on(rt.executor(), disc->set_own_secret(*s));
      say("secret-set");
    } else if (w[0] == "stop") {
      (void)weftline_async::block_on(rt.executor(), disc->stop());
      say("stopped");
    } else if (w[0] == "quit") {
      break;
    }
  }
  disc.reset();
  return 0;
}

int open_raw(int family, bool reuse, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (reuse) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  if (family == AF_INET) {
    (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    (void)::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
  } else {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Multicast from the raw sockets leaves through the first interface that is not loopback (the
// tests make one link per namespace before anything else).
void send_multicast_on_first_link(int fd4) {
  for (unsigned index = 1; index < 64; ++index) {
    char name[IF_NAMESIZE];
    if (!::if_indextoname(index, name) || std::string(name) == "lo") continue;
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(index);
    (void)::setsockopt(fd4, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    return;
  }
}

void join_everywhere(int fd4, int fd6) {
  for (unsigned index = 1; index < 64; ++index) {
    char name[IF_NAMESIZE];
    if (!::if_indextoname(index, name) || std::string(name) == "lo") continue;
    ip_mreqn m4{};
    inet_pton(AF_INET, "224.0.0.251", &m4.imr_multiaddr);
    m4.imr_ifindex = static_cast<int>(index);
    (void)::setsockopt(fd4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m4, sizeof m4);
    ipv6_mreq m6{};
    inet_pton(AF_INET6, "ff02::fb", &m6.ipv6mr_multiaddr);
    m6.ipv6mr_interface = index;
    (void)::setsockopt(fd6, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m6, sizeof m6);
  }
}

void print_datagram(int fd) {
  std::uint8_t buf[10000];
  sockaddr_storage from{};
  iovec iov{buf, sizeof buf};
  alignas(cmsghdr) char control[512];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return;
  char src[INET6_ADDRSTRLEN] = "?", dst[INET6_ADDRSTRLEN] = "?";
  int port = 0, ttl = -1;
  long long received_ns = 0;
  if (from.ss_family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&from);
    inet_ntop(AF_INET, &s->sin_addr, src, sizeof src);
    port = ntohs(s->sin_port);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&from);
    inet_ntop(AF_INET6, &s->sin6_addr, src, sizeof src);
    port = ntohs(s->sin6_port);
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      inet_ntop(AF_INET, &info.ipi_addr, dst, sizeof dst);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
      std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      inet_ntop(AF_INET6, &info.ipi6_addr, dst, sizeof dst);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
      std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec at;
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      received_ns = static_cast<long long>(at.tv_sec) * 1'000'000'000LL + at.tv_nsec;
    }
  }
  say("dgram " + std::string(src) + " " + std::to_string(port) + " " + dst + " " + std::to_string(ttl) + " " +
      hex(buf, static_cast<std::size_t>(n)) + " " + std::to_string(received_ns));
}

bool send_from(int fd4, int fd6, const std::string& to, int port, const std::vector<std::uint8_t>& bytes) {
  auto addr = asio::ip::make_address(to);
  if (addr.is_v4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &sa.sin_addr);
    return ::sendto(fd4, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) >= 0;
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET6, to.c_str(), &sa.sin6_addr);
  // The first interface that is not loopback: the tests make one link per namespace first.
  if (addr.to_v6().is_multicast_link_local() || addr.to_v6().is_link_local()) {
    for (unsigned index = 1; index < 64; ++index) {
      char name[IF_NAMESIZE];
      if (::if_indextoname(index, name) && std::string(name) != "lo") {
        sa.sin6_scope_id = index;
        break;
      }
    }
  }
  return ::sendto(fd6, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) >= 0;
}

// Hostile datagrams: malformed bytes, announcements of foreign instances, and queries (for
// this service type and for names nobody holds), `rate` a second for `seconds`.
std::size_t flood(int fd4, int seconds, int rate) {
  namespace m = weftline_discovery::mdns;
  std::minstd_rand rng(42);
  std::size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto total = static_cast<std::size_t>(seconds) * static_cast<std::size_t>(rate);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  while (sent < total) {
    std::vector<std::uint8_t> bytes;
    const std::string name = "f" + std::to_string(rng());
    switch (sent % 4) {
      case 0:
        bytes.resize(12 + rng() % 200);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        break;
      case 1: {
        const std::string full = name + "._quillmar._udp.local.";
        m::Message msg{0, 0x8400, {}, {}, {}, {}};
        msg.answers.push_back({"_quillmar._udp.local.", m::kTypePtr, m::kClassIn, false, 4500, m::Ptr{full}});
        msg.answers.push_back({full, m::kTypeSrv, m::kClassIn, true, 120, m::Srv{0, 0, 4433, name + ".local."}});
        msg.answers.push_back({full, m::kTypeTxt, m::kClassIn, true, 4500, m::Txt{{"v=1", "t=aaaaaaaaaaaaaaaa"}}});
        msg.answers.push_back({name + ".local.", m::kTypeA, m::kClassIn, true, 120, asio::ip::make_address("192.0.2.1")});
        bytes = *m::build(msg);
        break;
      }
      case 2:
        bytes = *m::build(m::Message{0, 0, {{"_quillmar._udp.local.", m::kTypePtr, m::kClassIn, false}}, {}, {}, {}});
        break;
      default:
        bytes = *m::build(m::Message{0, 0, {{name + ".local.", m::kTypeA, m::kClassIn, false}}, {}, {}, {}});
        break;
    }
    (void)::sendto(fd4, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ++sent;
    // Paced against the start, so a late wake-up catches up instead of lowering the rate; it
    // sleeps only when a millisecond ahead, since a sleep costs more than a datagram's share.
    const auto due = start + std::chrono::microseconds(static_cast<long>(sent * 1000000 / static_cast<std::size_t>(rate)));
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(1) < due) std::this_thread::sleep_until(due);
  }
  return sent;
}

int run_raw(bool reuse) {
  const int fd4 = open_raw(AF_INET, reuse, 5353);
  const int fd6 = open_raw(AF_INET6, reuse, 5353);
  const int ask4 = open_raw(AF_INET, false, 0);
  const int ask6 = open_raw(AF_INET6, false, 0);
  if (fd4 < 0 || fd6 < 0 || ask4 < 0 || ask6 < 0) {
    say("error cannot bind port 5353");
    return 1;
  }
  join_everywhere(fd4, fd6);
  send_multicast_on_first_link(fd4);
  send_multicast_on_first_link(ask4);
  say("ready");
  std::string pending;
  for (;;) {
    pollfd fds[5] = {{0, POLLIN, 0}, {fd4, POLLIN, 0}, {fd6, POLLIN, 0}, {ask4, POLLIN, 0}, {ask6, POLLIN, 0}};
    if (::poll(fds, 5, -1) < 0) continue;
    for (int i = 1; i < 5; ++i) {
      if (fds[i].revents & POLLIN) print_datagram(fds[i].fd);
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char buf[65536];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      auto w = words(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      if (w.empty()) continue;
      if (w[0] == "quit") return 0;
      if (w[0] == "send" && w.size() == 4) {
        say(send_from(fd4, fd6, w[1], std::stoi(w[2]), unhex(w[3])) ? "sent" : "error send");
      } else if (w[0] == "flood" && w.size() == 3) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t count = flood(fd4, std::stoi(w[1]), std::stoi(w[2]));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        say("flooded " + std::to_string(count) + " " + std::to_string(ms.count()));
      } else if (w[0] == "ask" && w.size() == 3) {
        say(send_from(ask4, ask6, w[1], 5353, unhex(w[2])) ? "sent" : "error send");
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_test_namespace()) {
    std::fprintf(stderr, "quillmar_mdns_probe: refusing to run in the machine's own network namespace\n");
    return 3;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  if (args[0] == "raw") return run_raw(!(args.size() > 1 && args[1] == "noreuse"));
  weftline_async::Runtime rt(weftline_async::Runtime::Options{.workers = 2, .blocking_threads = 1});
  int rc = 2;
  if (args[0] == "backend") rc = run_backend(rt, args.size() > 1 && args[1] == "v4");
  if (args[0] == "discovery") rc = run_discovery(rt, {args.begin() + 1, args.end()});
  rt.stop();
  return rc;
}
