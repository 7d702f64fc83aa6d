#include "weftline_core/engine/netmon.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"

namespace weftline_core::engine::netmon {
namespace {

using boost::asio::ip::make_address;
using namespace std::chrono_literals;

NetInterface nic(const char* name, const char* addr, bool up = true) {
  return NetInterface{std::string(name), make_address(addr), false, up};
}

// A source whose interface list the test changes; `fail` makes the enumeration fail (nothing).
class FakeSource final : public InterfaceSource {
 public:
  explicit FakeSource(std::shared_ptr<std::mutex> m, std::shared_ptr<std::vector<NetInterface>> list,
                      std::shared_ptr<bool> fail, std::shared_ptr<int> calls)
      : m_(std::move(m)), list_(std::move(list)), fail_(std::move(fail)), calls_(std::move(calls)) {}
  AddressSet addresses() override {
    std::lock_guard lock(*m_);
    ++*calls_;
    return *fail_ ? AddressSet{} : addresses_of(*list_);
  }
  std::vector<IpAddr> own_addresses() override { return {}; }
  std::vector<NetInterface> interfaces() override { return {}; }

 private:
  std::shared_ptr<std::mutex> m_;
  std::shared_ptr<std::vector<NetInterface>> list_;
  std::shared_ptr<bool> fail_;
  std::shared_ptr<int> calls_;  // guarded by *m_
};

// The monitor on the virtual clock: each step changes the source, then lets one interval pass.
class Monitor {
 public:
  explicit Monitor(std::unique_ptr<InterfaceSource> source) {
    auto [tx, rx] = weftline_async::unbounded_channel<std::monostate>();
    rx_.emplace(std::move(rx));
    task_ = weftline_async::spawn(rt_.executor(), run(kSystemPollInterval, SharedInterfaces(std::move(source)),
                                                      std::move(tx), clock_, rt_.blocking_executor()));
    EXPECT_TRUE(clock_.wait_for_sleepers(1));  // the first reading is taken
  }
  ~Monitor() { task_.abort(); }

  // Lets time pass (the monitor wakes when an interval is over) and counts the messages sent.
  std::size_t pass(weftline_async::Clock::duration d = kSystemPollInterval) {
    clock_.advance(d);
    EXPECT_TRUE(clock_.wait_for_sleepers(1));
    std::size_t n = 0;
    while (rx_->try_recv()) ++n;
    return n;
  }

 private:
  weftline_async::Runtime rt_{{.workers = 2}};
  weftline_async::VirtualClock clock_;
  std::optional<weftline_async::Receiver<std::monostate>> rx_;
  weftline_async::TaskHandle<void> task_;
};

TEST(NetMonitor, OneMessagePerChangedInterval) {
  auto m = std::make_shared<std::mutex>();
  auto list = std::make_shared<std::vector<NetInterface>>(std::vector{nic("eth0", "192.168.1.2"), nic("lo", "127.0.0.1")});
  auto fail = std::make_shared<bool>(false);
  auto calls = std::make_shared<int>(0);
  Monitor mon(std::make_unique<FakeSource>(m, list, fail, calls));
  auto change = [&](auto f) {
    std::lock_guard lock(*m);
    f(*list, *fail);
  };
  auto enumerations = [&] {
    std::lock_guard lock(*m);
    return *calls;
  };

  EXPECT_EQ(mon.pass(), 0u);  // nothing changed
  EXPECT_EQ(mon.pass(), 0u);
  EXPECT_EQ(enumerations(), 3);  // idle: the first reading, then one per interval
  change([](auto& l, bool&) { l.push_back(nic("eth0", "fd00::5")); });
  EXPECT_EQ(mon.pass(4s), 0u);  // not yet a whole interval
  change([](auto& l, bool&) { l.push_back(nic("wlan0", "10.0.0.3")); });
  EXPECT_EQ(mon.pass(1s), 1u);  // two changes, one message
  EXPECT_EQ(mon.pass(), 0u);

  // Undone within the interval; the running flag, loopback and a duplicate pair are no change.
  change([](auto& l, bool&) { l.push_back(nic("eth1", "10.0.0.4")); });
  change([](auto& l, bool&) { l.pop_back(); });
  EXPECT_EQ(mon.pass(), 0u);
  change([](auto& l, bool&) {
    l[0].up = false;
    l.push_back(nic("lo", "::1"));
    l.push_back(nic("eth0", "192.168.1.2"));
  });
  EXPECT_EQ(mon.pass(), 0u);
  // The same address on another interface is a new pair.
  change([](auto& l, bool&) { l.push_back(nic("eth9", "192.168.1.2")); });
  EXPECT_EQ(mon.pass(), 1u);

  // A failed enumeration reads as nothing: a change, and another when it works again.
  change([](auto&, bool& f) { f = true; });
  EXPECT_EQ(mon.pass(), 1u);
  change([](auto&, bool& f) { f = false; });
  EXPECT_EQ(mon.pass(), 1u);
}

TEST(NetMonitor, SharedAndEmptySources) {
  SharedInterfaces none(std::make_unique<NoInterfaces>());
  EXPECT_TRUE(none.addresses().empty());
  EXPECT_TRUE(none.own_addresses().empty());
  EXPECT_TRUE(none.interfaces().empty());

  // The system's own list: loopback is in own_addresses and interfaces, never in addresses.
  SharedInterfaces sys(std::make_unique<SystemInterfaces>());
  const auto all = sys.interfaces();
  EXPECT_EQ(sys.own_addresses().size(), all.size());
  for (const auto& [name, addr] : sys.addresses()) EXPECT_FALSE(addr.is_loopback()) << name;
}

// The system's interfaces in a network namespace of the test's own: a link with an
// address appears as one change, its removal as another. Runs in a child process, because a
// namespace belongs to the threads that entered it and the monitor reads on the blocking pool.
TEST(NetMonitor, SystemInterfacesInANetworkNamespace) {
  if (::geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "NOTICE: needs root and iproute2 to make a network namespace; not run";
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    int failures = 0;
    {
      Monitor mon(std::make_unique<SystemInterfaces>());
      // A dummy link, or a veth pair where the kernel has no dummy driver.
      if (std::system("{ ip link add qm-dummy0 type dummy 2>/dev/null || "
                      "ip link add qm-dummy0 type veth peer name qm-peer0; } && "
                      "ip addr add 192.0.2.1/24 dev qm-dummy0 && ip link set qm-dummy0 up") != 0)
        ::_exit(2);
      if (mon.pass() != 1) ++failures;
      if (mon.pass() != 0) ++failures;
      if (std::system("ip link del qm-dummy0") != 0) ::_exit(3);
      if (mon.pass() != 1) ++failures;
      if (::testing::Test::HasFailure()) ++failures;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "NOTICE: no network namespace could be made; not run";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace weftline_core::engine::netmon
