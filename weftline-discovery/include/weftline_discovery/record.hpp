// The announcement's format, the browse events a backend reports, and the checks applied to
// another device's announcement before the service looks at it.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "weftline_discovery/error.hpp"

namespace weftline_discovery::record {

// The service type every device announces and browses.
inline constexpr std::string_view kServiceType = "_quillmar._udp.local.";
static_assert(kServiceType.size() == 21);

// Time to live of the records tied to the host (SRV, A, AAAA) and of PTR and TXT, in seconds.
inline constexpr std::uint32_t kHostRecordTtl = 120;
inline constexpr std::uint32_t kServiceRecordTtl = 4500;

// What the service publishes: this device's instance name, tag and QUIC port.
struct LocalRecord {
  std::string instance;
  std::string tag;
  std::uint16_t port = 0;
  bool operator==(const LocalRecord&) const = default;
};

// One TXT string: the key, and the value when the string holds a "=".
struct TxtEntry {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const TxtEntry&) const = default;
};

struct Resolved {
  std::string instance;
  std::vector<TxtEntry> txt;
  std::vector<boost::asio::ip::address> addrs;
  std::uint16_t port = 0;
  bool operator==(const Resolved&) const = default;
};

struct Removed {
  std::string instance;
  bool operator==(const Removed&) const = default;
};

// One item of the browse-event queue a backend feeds.
using BrowseEvent = std::variant<Resolved, Removed>;

// Another device's announcement once it passed `parse_record`.
struct PeerRecord {
  std::string instance;
  std::string tag;
  std::vector<boost::asio::ip::address> addrs;  // at most kMaxPeerAddrs, IPv4 first, ascending
  std::uint16_t port = 0;
  bool operator==(const PeerRecord&) const = default;
};

inline constexpr std::size_t kMaxPeerAddrs = 8;
inline constexpr std::size_t kMaxTxtEntries = 32;
inline constexpr std::size_t kMaxTxtEntryBytes = 255;
inline constexpr std::size_t kMaxInstanceBytes = 63;

// Checks a resolved announcement and reduces it to what the service needs; nothing when it is
// not acceptable (the reason is not reported).
std::optional<PeerRecord> parse_record(const Resolved& announcement);

// 16 lower-case hexadecimal characters from 8 fresh random bytes.
std::expected<std::string, error::DiscoveryError> random_instance();

// The instance part of a full service name ("<instance>._quillmar._udp.local."); the name
// unchanged when it is not of that form.
std::string instance_from_full_name(std::string_view full_name);

// "<instance>._quillmar._udp.local." and "<instance>.local.".
std::string full_service_name(std::string_view instance);
std::string host_name(std::string_view instance);

// An address a peer can be reached at: not unspecified, multicast or limited broadcast.
bool is_peer_unicast(const boost::asio::ip::address& addr);

// The order of reported addresses: IPv4 before IPv6, each in ascending order of their bytes.
bool address_before(const boost::asio::ip::address& a, const boost::asio::ip::address& b);

}  // namespace weftline_discovery::record
