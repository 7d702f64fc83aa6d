// The engine's view of this device's network interfaces: a source of interface data, the one
// shared handle the engine keeps, and the monitor task that polls the addresses and signals a
// change of the network.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"

namespace weftline_core::engine::netmon {

using IpAddr = boost::asio::ip::address;  // IPv6 addresses carry no scope here

// The system's list is polled this often when the engine watches the network itself.
inline constexpr std::chrono::seconds kSystemPollInterval{5};

// One address of one interface (an interface with several addresses gives several).
struct NetInterface {
  std::optional<std::string> name;
  IpAddr addr;
  bool point_to_point = false;
  bool up = false;  // running
  friend bool operator==(const NetInterface&, const NetInterface&) = default;
};

// (interface name, address) pairs by name bytes, then address (IPv4 before IPv6, each by its
// bytes): what the monitor compares.
using AddressSet = std::set<std::pair<std::string, IpAddr>>;

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  virtual AddressSet addresses() = 0;
  virtual std::vector<IpAddr> own_addresses() = 0;
  virtual std::vector<NetInterface> interfaces() = 0;
};

// IPv4 127.0.0.0/8 and IPv6 ::1.
bool is_loopback(const IpAddr& addr) noexcept;

// The pairs of `interfaces` that the monitor compares: every address but loopback, interfaces
// that are down included; entries without a name count under the empty name.
AddressSet addresses_of(const std::vector<NetInterface>& interfaces);

// The operating system's interfaces (getifaddrs): IPv4 and IPv6 entries in the system's order,
// names as lossy UTF-8, up from IFF_RUNNING. A failed enumeration gives empty results.
class SystemInterfaces final : public InterfaceSource {
 public:
  AddressSet addresses() override { return addresses_of(interfaces()); }
  std::vector<IpAddr> own_addresses() override;
  std::vector<NetInterface> interfaces() override;
};

// Every address of every interface, loopback included, duplicates kept.
std::vector<IpAddr> local_ips();

// The empty source of engines that do not look at interfaces.
class NoInterfaces final : public InterfaceSource {
 public:
  AddressSet addresses() override { return {}; }
  std::vector<IpAddr> own_addresses() override { return {}; }
  std::vector<NetInterface> interfaces() override { return {}; }
};

// The engine's one handle on its source; every call asks the source again, one at a time.
// The calls block: run them on the blocking pool.
class SharedInterfaces {
 public:
  explicit SharedInterfaces(std::unique_ptr<InterfaceSource> source)
      : inner_(std::make_shared<Inner>(std::move(source))) {}

  AddressSet addresses() const;
  std::vector<IpAddr> own_addresses() const;
  std::vector<NetInterface> interfaces() const;

 private:
  struct Inner {
    explicit Inner(std::unique_ptr<InterfaceSource> s) : source(std::move(s)) {}
    std::mutex mutex;
    std::unique_ptr<InterfaceSource> source;
  };
  std::shared_ptr<Inner> inner_;
};

// The monitor task: reads the addresses once, then every `interval` again (each reading on the
// blocking pool), and sends one message whenever they differ from the last reading. A failed
// reading counts as an empty set. Never returns by itself; abort it to stop.
boost::asio::awaitable<void> run(weftline_async::Clock::duration interval, SharedInterfaces interfaces,
                                 weftline_async::Sender<std::monostate> changes, weftline_async::Clock& clock,
                                 boost::asio::any_io_executor pool);

}  // namespace weftline_core::engine::netmon
