// A UDP port on 127.0.0.1 that was free a moment ago, for a test host's fixed --listen address
// (its peers must know it before it starts).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace test_ports {

// Claims `port` for the rest of this process: a lock file per port in a folder every test
// process shares. Tests run several at once, and a host restarted on its port after a kill (its
// peers know only that one) found it taken by another test's host now and then; two processes
// never hold the same port's lock, and the lock goes with the process.
inline bool claim(std::uint16_t port) {
  static std::mutex mutex;
  static std::vector<int> held;
  const auto dir = std::filesystem::temp_directory_path() / "quillmar-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const int fd = ::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  const std::lock_guard lock(mutex);
  held.push_back(fd);
  return true;
}

// Taken at random below the kernel's ephemeral range (32768 and up by default): a port the kernel
// handed out would be free again once closed, and any other test's socket bound to port 0 could
// be given it before the host binds it. Claimed (see `claim`), so no other test process takes it.
// 0 when no port could be bound.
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
    if (ok && claim(ntohs(a.sin_port))) return ntohs(a.sin_port);
  }
  return 0;
}

}  // namespace test_ports
