/*
 * Orders candidate addresses, converts between the database and asio address forms, and limits how
 * often an address is allowed through. Both ordering functions score with lan_rank, where a lower
 * number sorts earlier and the host's own addresses decide what counts as local. Stored candidates
 * compare source and past success before rank, while link addresses use rank alone. RateLimiter
 * takes no lock, so callers sharing an instance must serialise their calls.
 */
#include "weftline_core/engine/net.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "weftline_log/log.hpp"

namespace weftline_core::engine::net {

namespace {

using V4 = boost::asio::ip::address_v4::bytes_type;
using V6 = boost::asio::ip::address_v6::bytes_type;

bool v4_link_local(const V4& b) { return b[0] == 169 && b[1] == 254; }
bool v4_multicast(const V4& b) { return b[0] >= 224 && b[0] <= 239; }
bool v4_zero(const V4& b) { return b == V4{}; }
bool v6_link_local(const V6& b) { return b[0] == 0xFE && (b[1] & 0xC0) == 0x80; }
bool v6_zero(const V6& b) { return b == V6{}; }
bool v6_loopback(const V6& b) {
  V6 one{};
  one[15] = 1;
  return b == one;
}
bool v4_private(const V4& b) {
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

std::uint8_t rank_v4(const V4& a, std::span<const IpAddr> own) {
  if (a[0] == 127) return 0;
  for (const auto& o : own) {
    if (!o.is_v4()) continue;
    const auto ob = o.to_v4().to_bytes();
    // An own address equal to the candidate says nothing about a shared network, and loopback,
    // zero and link-local ones do not identify a LAN.
    if (ob == a || ob[0] == 127 || v4_zero(ob) || v4_link_local(ob)) continue;
    if (ob[0] == a[0] && ob[1] == a[1] && ob[2] == a[2]) return 0;
  }
  if (a[0] == 192 && a[1] == 168) return 1;
  if (a[0] == 10) return 2;
  if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) return 7;
  // Has to come before the 172.16 to 172.31 test, which would otherwise give 172.17 the better
  // rank 3.
  if (a[0] == 172 && a[1] == 17) return 4;
  if (a[0] == 172 && a[1] >= 16 && a[1] <= 31) return 3;
  if (v4_multicast(a) || v4_zero(a) || a == V4{255, 255, 255, 255}) return 7;
  return 5;
}

std::uint8_t rank_v6(const V6& a, std::span<const IpAddr> own) {
  if (v6_loopback(a)) return 0;
  for (const auto& o : own) {
    if (!o.is_v6()) continue;
    const auto ob = o.to_v6().to_bytes();
    if (ob == a || v6_zero(ob) || v6_loopback(ob) || v6_link_local(ob)) continue;
    // Eight equal leading bytes mean the same /64 prefix, the IPv6 counterpart of the /24 test
    // above.
    if (std::equal(ob.begin(), ob.begin() + 8, a.begin())) return 0;
  }
  if (v6_link_local(a)) return 7;
  if (a[0] == 0xFF || v6_zero(a)) return 7;
  return 6;
}

// Loopback passes here; order_link_addrs decides later whether to keep it.
bool usable_link_addr(const IpAddr& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return !v4_zero(b) && !v4_link_local(b) && !v4_multicast(b);
  }
  const auto b = ip.to_v6().to_bytes();
  return !v6_zero(b) && !v6_link_local(b) && b[0] != 0xFF;
}

// IPv4 before IPv6; IPv4 by address then port; IPv6 by groups, port, flow information, scope.
bool natural_less(const SocketAddr& x, const SocketAddr& y) {
  const auto& a = x.address();
  const auto& b = y.address();
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) {
    const auto ua = a.to_v4().to_uint();
    const auto ub = b.to_v4().to_uint();
    if (ua != ub) return ua < ub;
    return x.port() < y.port();
  }
  const auto ba = a.to_v6().to_bytes();
  const auto bb = b.to_v6().to_bytes();
  if (ba != bb) return ba < bb;  // bytewise order is the order of the big-endian groups
  if (x.port() != y.port()) return x.port() < y.port();
  // Asio has no accessor for the flow information, so it is read from the raw sockaddr, which is a
  // sockaddr_in6 once both sides are known to be IPv6. ntohl makes the comparison numeric.
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(x.data());
  const auto* sb = reinterpret_cast<const sockaddr_in6*>(y.data());
  const auto fa = ntohl(sa->sin6_flowinfo);
  const auto fb = ntohl(sb->sin6_flowinfo);
  if (fa != fb) return fa < fb;
  return a.to_v6().scope_id() < b.to_v6().scope_id();
}

}  // namespace

std::uint8_t lan_rank(const IpAddr& address, std::span<const IpAddr> own) {
  if (address.is_v4()) return rank_v4(address.to_v4().to_bytes(), own);
  return rank_v6(address.to_v6().to_bytes(), own);
}

// An IPv4 address occupies the first four bytes of ip, the same layout from_socket_addr writes.
// Neither direction carries IPv6 flow information.
SocketAddr to_socket_addr(const db::dbq::SocketAddress& address) {
  if (!address.v6) {
    V4 b{address.ip[0], address.ip[1], address.ip[2], address.ip[3]};
    return {boost::asio::ip::address_v4(b), address.port};
  }
  return {boost::asio::ip::address_v6(address.ip, address.scope_id), address.port};
}

db::dbq::SocketAddress from_socket_addr(const SocketAddr& address) {
  db::dbq::SocketAddress out;
  out.port = address.port();
  const auto ip = address.address();
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.begin());
  } else {
    out.v6 = true;
    out.ip = ip.to_v6().to_bytes();
    out.scope_id = static_cast<std::uint32_t>(ip.to_v6().scope_id());
  }
  return out;
}

std::vector<SocketAddr> order_candidates_for(std::vector<db::dbq::Candidate> candidates, std::span<const IpAddr> own) {
  struct Keyed {
    SocketAddr addr;
    db::dbq::AddressSource source;
    std::optional<std::int64_t> success;
    std::uint8_t rank;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(candidates.size());
  for (auto& c : candidates) {
    // IPv4 link-local candidates are dropped outright, whereas IPv6 link-local ones stay and get
    // rank 7.
    if (!c.address.v6 && c.address.ip[0] == 169 && c.address.ip[1] == 254) continue;
    auto addr = to_socket_addr(c.address);
    keyed.push_back({addr, c.source, c.last_success_at, lan_rank(addr.address(), own)});
  }
  // Within one source, addresses that once worked come first, latest success leading, and rank
  // matters only after that. Successes at 200 and 100 and a never-reached address of rank 0 sort
  // in just that order. natural_less makes the result independent of input order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    if (x.source != y.source) return x.source < y.source;
    if (x.success.has_value() != y.success.has_value()) return x.success.has_value();
    if (x.success && *x.success != *y.success) return *x.success > *y.success;
    if (x.rank != y.rank) return x.rank < y.rank;
    return natural_less(x.addr, y.addr);
  });
  std::vector<SocketAddr> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(k.addr);
  return out;
}

std::vector<SocketAddr> order_link_addrs(std::span<const SocketAddr> addresses, std::span<const IpAddr> own) {
  std::vector<std::pair<SocketAddr, std::uint8_t>> kept;
  bool any_other = false;
  for (const auto& a : addresses) {
    if (!usable_link_addr(a.address())) continue;
    any_other = any_other || !netmon::is_loopback(a.address());
    kept.emplace_back(a, lan_rank(a.address(), own));
  }
  if (any_other) std::erase_if(kept, [](const auto& k) { return netmon::is_loopback(k.first.address()); });
  // Stability matters: addresses of equal rank keep the order in which they were given.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  std::vector<SocketAddr> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(k.first);
  return out;
}

// Logs counts, not the addresses themselves, and skips the counting when debug output is off.
void log_candidates(std::string_view path, std::span<const SocketAddr> addresses) {
  if (!weftline_log::enabled(weftline_log::Level::debug, kLogTarget)) return;
  std::size_t private_v4 = 0;
  for (const auto& a : addresses) {
    if (a.address().is_v4() && v4_private(a.address().to_v4().to_bytes())) ++private_v4;
  }
  weftline_log::debug(kLogTarget, "direct candidates",
                      {{"path", std::string(path)},
                       {"private_v4", std::to_string(private_v4)},
                       {"other", std::to_string(addresses.size() - private_v4)}});
}

// Sliding window per address. With a limit of 3 in 10 seconds, calls at 0, 1 and 2 pass, one at 5
// is refused, and one at 10 passes because the entry from 0 has expired. Times must not run
// backwards, since the queue relies on its front being the oldest.
bool RateLimiter::allow(const IpAddr& address, Instant now) {
  const auto stale = [&](const std::deque<Instant>& q) { return q.empty() || now - q.back() >= limits_.window; };
  auto it = table_.find(address);
  if (it == table_.end()) {
    // A full table first sheds addresses whose newest entry has expired. If none has, a new
    // address is refused while known ones are still served.
    if (table_.size() >= limits_.max_addresses) {
      std::erase_if(table_, [&](const auto& entry) { return stale(entry.second); });
      if (table_.size() >= limits_.max_addresses) return false;
    }
    it = table_.try_emplace(address).first;
  }
  auto& queue = it->second;
  while (!queue.empty() && now - queue.front() >= limits_.window) queue.pop_front();
  // Refused calls are not recorded, so repeated attempts do not prolong the wait.
  if (queue.size() >= limits_.per_address) return false;
  queue.push_back(now);
  return true;
}

}  // namespace weftline_core::engine::net
