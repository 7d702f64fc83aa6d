// Pieces the benchmarks over veth links share: settings from the environment, the calling
// thread into a namespace, a packet socket on a link, and the machine's processor and load for
// their reports.
#pragma once

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench_link {

// A figure from the environment, or `fallback`.
inline long env_or(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}
inline std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Whether the bench runs as root, which its namespaces need; says so on standard error if not.
inline bool running_as_root(const char* program, const char* needs) {
  if (::geteuid() == 0) return true;
  std::fprintf(stderr, "%s needs root (%s)\n", program, needs);
  return false;
}

// The calling thread into a namespace `ip netns` made (only this thread moves).
inline void enter_netns(const std::string& ns) {
  const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bench: cannot enter %s\n", ns.c_str());
    std::abort();
  }
  ::close(fd);
}

// A packet socket on `dev` of the calling thread's namespace, reads timing out after 100 ms;
// each frame comes after a virtio-net header, which gives a GSO batch's segment size (veth hands
// a batch over whole). -1 on failure.
inline int packet_socket(const char* dev) {
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on);
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(::if_nametoindex(dev));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The processor's model and whether it has the AES instructions the packet cipher uses.
inline std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model, flags;
  while (std::getline(in, line)) {
    if (model.empty() && line.starts_with("model name")) model = line.substr(line.find(':') + 2);
    if (flags.empty() && line.starts_with("flags"))
      for (const char* f : {" aes ", " vaes ", " vpclmulqdq ", " avx512f "})
        if ((line + " ").find(f) != std::string::npos) flags += f;
  }
  return model + " (" + flags + ")";
}

inline std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace bench_link
