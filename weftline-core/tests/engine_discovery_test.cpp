// Engine start with LAN discovery on runs the built-in mDNS responder, and shutdown stops it.
// The engine runs in a network namespace of its own (root needed), whose only interface is a
// loopback that is down, so nothing reaches the machine's own interfaces.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "engine_support.hpp"

namespace weftline_core::test {
namespace {

// Whether a plain UDP socket (no address reuse) can take port 5353: not while a responder
// holds it.
bool mdns_port_free() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5353);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool port_freed_in_time() {
  for (int i = 0; i < 1000; ++i) {
    if (mdns_port_free()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct StandinEngine : EngineFixture {
  void TestBody() override {}
  void run() {
    auto o = options();
    o.services = nullptr;  // the production services
    o.discovery = engine::DiscoveryMode::System;
    auto e = start(std::move(o));
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_TRUE(e->inner()->discovery_handle());
    EXPECT_FALSE(mdns_port_free());
    block_on(e->shutdown());
    EXPECT_FALSE(e->inner()->discovery_handle());
    EXPECT_TRUE(port_freed_in_time());
  }
};

TEST(EngineDiscovery, StartRunsTheResponderAndShutdownStopsIt) {
  bool isolated = false;
  // A namespace belongs to the thread that made it and to the threads it starts: the engine's
  // run time and pool are made on this thread, the rest of the test process stays where it is.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    ASSERT_TRUE(mdns_port_free());
    StandinEngine fixture;
    fixture.run();
  });
  t.join();
  if (!isolated) GTEST_SKIP() << "no network namespace (root needed)";
}

}  // namespace
}  // namespace weftline_core::test
