// The responder's UDP sockets on port 5353: one per address family, shared with other
// programs, joined to the mDNS group per interface; the arrival interface of every datagram
// and the sending interface of every packet are explicit.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace weftline_discovery::mdns {

enum class Family : std::uint8_t { V4, V6 };

inline const boost::asio::ip::address kGroupV4 = boost::asio::ip::make_address("224.0.0.251");
inline const boost::asio::ip::address kGroupV6 = boost::asio::ip::make_address("ff02::fb");
inline constexpr std::uint16_t kMdnsPort = 5353;

// A bound, non-blocking, close-on-exec socket, or the error text.
std::expected<int, std::string> open_mdns_socket(Family family, std::uint16_t port);

// Joins or leaves the family's mDNS group on one interface; false when the kernel refused.
bool join_group(int fd, Family family, int ifindex);
void leave_group(int fd, Family family, int ifindex);

struct Datagram {
  std::size_t size = 0;
  boost::asio::ip::address source;
  std::uint16_t source_port = 0;
  int ifindex = 0;
  bool truncated = false;
};

// One datagram, without waiting; nothing when none is queued.
std::optional<Datagram> receive(int fd, std::span<std::uint8_t> buffer);

// Sends one datagram out of interface `ifindex` without waiting; false when it did not leave.
bool send_datagram(int fd, Family family, std::span<const std::uint8_t> bytes, const boost::asio::ip::address& to,
                   std::uint16_t port, int ifindex);

}  // namespace weftline_discovery::mdns
