// DNS messages as multicast DNS uses them: a strict parser for whatever arrives from the LAN
// and a writer with name compression.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace weftline_discovery::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
// The top bit of a record's class (cache flush) or of a question's class (unicast response).
inline constexpr std::uint16_t kClassTopBit = 0x8000;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kOpcodeMask = 0x7800;
inline constexpr std::uint16_t kRcodeMask = 0x000f;

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxNameWire = 255;

// Names are dotted texts with a final "."; a "." or "\" inside a label is written "\." or "\\".
struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the top bit
  bool unicast_response = false;
  bool operator==(const Question&) const = default;
};

struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
  bool operator==(const Srv&) const = default;
};

struct Ptr {
  std::string target;
  bool operator==(const Ptr&) const = default;
};

struct Txt {
  std::vector<std::string> strings;
  bool operator==(const Txt&) const = default;
};

struct Other {
  bool operator==(const Other&) const = default;
};

using Rdata = std::variant<Other, Ptr, Srv, Txt, boost::asio::ip::address>;

struct ResourceRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the top bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  Rdata data;
  bool operator==(const ResourceRecord&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
};

// Parses one datagram; nothing when any part of it is malformed (the datagram is dropped whole).
std::optional<Message> parse(std::span<const std::uint8_t> datagram);

// Writes a message, compressing names; nothing when a name cannot be written (a label over 63
// bytes, a name over 255) or a TXT string is over 255 bytes.
std::optional<std::vector<std::uint8_t>> build(const Message& message);

// ASCII case-insensitive comparison of names.
bool names_equal(std::string_view a, std::string_view b);
std::string lower_name(std::string_view name);

}  // namespace weftline_discovery::mdns
