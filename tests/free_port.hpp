// A UDP port on 127.0.0.1 that was free a moment ago, for a test host's fixed --listen address
// (its peers must know it before it starts).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace test_ports {

// Taken at random below the kernel's ephemeral range (32768 and up by default): a port the kernel
// handed out would be free again once closed, and any other test's socket bound to port 0 could
// be given it before the host binds it. 0 when no port could be bound.
inline std::uint16_t free_udp_port() {
  static thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> in_range(20000, 32000);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(in_range(pick)));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return ntohs(a.sin_port);
  }
  return 0;
}

}  // namespace test_ports
