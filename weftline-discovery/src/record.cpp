/*
 * Turns resolved mDNS services into checked peer records and builds the names this side announces.
 * parse_record rejects a malformed announcement as a whole but merely filters its addresses, so a
 * valid record may end up with none. random_instance supplies the label from which
 * full_service_name and host_name are built, and instance_from_full_name undoes full_service_name.
 */
#include "weftline_discovery/record.hpp"

#include <algorithm>
#include <array>

#include "weftline_crypto/random.hpp"

namespace weftline_discovery::record {

namespace {

bool is_base32_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

bool is_ipv6_link_local(const boost::asio::ip::address& a) { return a.is_v6() && a.to_v6().is_link_local(); }

}  // namespace

bool address_before(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

bool is_peer_unicast(const boost::asio::ip::address& addr) {
  if (addr.is_unspecified() || addr.is_multicast()) return false;
  if (addr.is_v4() && addr.to_v4() == boost::asio::ip::address_v4::broadcast()) return false;
  return true;
}

std::optional<PeerRecord> parse_record(const Resolved& r) {
  if (r.port == 0) return std::nullopt;
  if (r.instance.empty() || r.instance.size() > kMaxInstanceBytes) return std::nullopt;
  if (r.txt.size() > kMaxTxtEntries) return std::nullopt;
  const TxtEntry* v = nullptr;
  const TxtEntry* t = nullptr;
  for (const auto& e : r.txt) {
    // The 1 stands for the equals sign, so "t=" with 16 characters counts 18 bytes. It is charged
    // even when the entry has no value.
    if (e.key.size() + 1 + (e.value ? e.value->size() : 0) > kMaxTxtEntryBytes) return std::nullopt;
  }
  for (const auto& e : r.txt) {
    if (e.key.size() != 1) continue;
    const char k = e.key[0];
    if (k == 'v' || k == 'V') {
      // Keys match in either case, so "v" together with "V" is a duplicate and rejects the record.
      if (v) return std::nullopt;
      v = &e;
    } else if (k == 't' || k == 'T') {
      if (t) return std::nullopt;
      t = &e;
    }
  }
  if (!v || !v->value || *v->value != "1") return std::nullopt;
  if (!t || !t->value || t->value->size() != 16 || !std::all_of(t->value->begin(), t->value->end(), is_base32_lower)) {
    return std::nullopt;
  }
  PeerRecord out{r.instance, *t->value, {}, r.port};
  for (const auto& a : r.addrs) {
    // A link-local IPv6 address means nothing without its interface, which the record does not
    // keep.
    if (is_ipv6_link_local(a) || !is_peer_unicast(a)) continue;
    out.addrs.push_back(a);
  }
  std::sort(out.addrs.begin(), out.addrs.end(), address_before);
  // Sorting first makes the cut independent of arrival order and drops IPv6 before IPv4.
  if (out.addrs.size() > kMaxPeerAddrs) out.addrs.resize(kMaxPeerAddrs);
  return out;
}

std::expected<std::string, error::DiscoveryError> random_instance() {
  auto bytes = weftline_crypto::random_bytes<8>();
  if (!bytes) return std::unexpected(error::DiscoveryError::randomness());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (std::uint8_t b : *bytes) {
    // High digit first: 0xaf becomes "af", and 8 bytes give 16 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string instance_from_full_name(std::string_view full) {
  // The strict length test guarantees a character before the type for the dot check. Names that do
  // not match come back whole.
  if (full.size() > kServiceType.size() && full.ends_with(kServiceType) &&
      full[full.size() - kServiceType.size() - 1] == '.') {
    return std::string(full.substr(0, full.size() - kServiceType.size() - 1));
  }
  return std::string(full);
}

std::string full_service_name(std::string_view instance) {
  std::string out(instance);
  out += '.';
  out += kServiceType;
  return out;
}

std::string host_name(std::string_view instance) {
  std::string out(instance);
  out += ".local.";
  return out;
}

}  // namespace weftline_discovery::record
