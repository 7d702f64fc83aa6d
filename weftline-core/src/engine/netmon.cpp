/*
 * Reads the host's interface addresses with getifaddrs and signals when they change. The polling
 * loop takes a baseline, then rereads at a fixed interval on the blocking pool and sends an empty
 * message when the set differs from the previous one. Readers that share a source go through
 * SharedInterfaces, whose mutex admits one call at a time.
 */
#include "weftline_core/engine/netmon.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "detail/text_util.hpp"
#include "weftline_async/blocking.hpp"

namespace weftline_core::engine::netmon {

namespace {

std::optional<IpAddr> address_of(const sockaddr* sa) {
  // getifaddrs may report an interface without an address. Those and families other than IPv4 and
  // IPv6 are left out.
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return IpAddr(boost::asio::ip::address_v4(b));
  }
  if (sa->sa_family == AF_INET6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return IpAddr(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

struct AddressesJob {
  SharedInterfaces interfaces;
  AddressSet operator()() const { return interfaces.addresses(); }
};

// One reading on the blocking pool; a job that cannot be joined reads as nothing.
boost::asio::awaitable<AddressSet> read_addresses(boost::asio::any_io_executor pool, SharedInterfaces interfaces) {
  auto job = weftline_async::spawn_blocking(std::move(pool), AddressesJob{std::move(interfaces)});
  auto joined = co_await std::move(job);
  co_return joined ? std::move(*joined) : AddressSet{};
}

}  // namespace

bool is_loopback(const IpAddr& a) noexcept {
  return a.is_v4() ? a.to_v4().to_bytes()[0] == 127 : a.to_v6() == boost::asio::ip::address_v6::loopback();
}

// Leaving loopback out keeps it from triggering a change signal. An interface without a name is
// stored under an empty one.
AddressSet addresses_of(const std::vector<NetInterface>& interfaces) {
  AddressSet out;
  for (const auto& i : interfaces)
    if (!is_loopback(i.addr)) out.emplace(i.name.value_or(std::string()), i.addr);
  return out;
}

std::vector<NetInterface> SystemInterfaces::interfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // The list has one entry per address, so an interface with both IPv4 and IPv6 appears twice.
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    auto addr = address_of(i->ifa_addr);
    if (!addr) continue;
    // The last flag follows IFF_RUNNING, which asks for an operational link, not just an enabled
    // interface.
    out.push_back(NetInterface{detail::lossy_utf8(i->ifa_name != nullptr ? i->ifa_name : ""), *addr,
                               (i->ifa_flags & IFF_POINTOPOINT) != 0, (i->ifa_flags & IFF_RUNNING) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<IpAddr> SystemInterfaces::own_addresses() { return local_ips(); }

std::vector<IpAddr> local_ips() {
  std::vector<IpAddr> out;
  for (auto& i : SystemInterfaces().interfaces()) out.push_back(i.addr);
  return out;
}

// The lock lasts for the whole read, so a slow source holds up other callers.
AddressSet SharedInterfaces::addresses() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->source->addresses();
}

std::vector<IpAddr> SharedInterfaces::own_addresses() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->source->own_addresses();
}

std::vector<NetInterface> SharedInterfaces::interfaces() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->source->interfaces();
}

boost::asio::awaitable<void> run(weftline_async::Clock::duration interval, SharedInterfaces interfaces,
                                 weftline_async::Sender<std::monostate> changes, weftline_async::Clock& clock,
                                 boost::asio::any_io_executor pool) {
  // The first reading is only the baseline and sends no signal.
  auto first = read_addresses(pool, interfaces);
  auto last = co_await std::move(first);
  // The loop has no exit of its own; it ends through cancellation or an exception.
  for (;;) {
    co_await clock.sleep_for(interval);
    auto next = read_addresses(pool, interfaces);
    auto now = co_await std::move(next);
    if (now == last) continue;
    // Stored before the signal, so one change leads to one attempt, whatever try_send returns.
    last = std::move(now);
    (void)changes.try_send(std::monostate{});
  }
}

}  // namespace weftline_core::engine::netmon
