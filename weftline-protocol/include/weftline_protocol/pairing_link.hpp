// The pairing link: the invitation an inviting device shows as text and QR code and a joining
// device reads. It carries the inviter's static public key, a one-time pairing capability (a
// secret), the ways to reach the inviter and an optional name and platform code, in the
// fragment of an https address so that the capability never reaches a web server.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "weftline_protocol/secret.hpp"

namespace weftline_protocol::uri {

// The address of the pairing service that every link begins with. The same on every device;
// a link that names another base is still read (only "https://" and a host part are checked).
inline constexpr std::string_view kPairingLinkBase = "https://pair.quillmar.app/";
static_assert(kPairingLinkBase.starts_with("https://") && kPairingLinkBase.ends_with("/") &&
              kPairingLinkBase.size() > 9);

// The only link version this device writes or reads.
inline constexpr std::string_view kPairingLinkVersion = "1";

inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::size_t kMaxAddresses = 8;
inline constexpr std::size_t kMinRelayBytes = 7;  // "wss://" and one character
inline constexpr std::size_t kMaxRelayBytes = 255;
inline constexpr std::size_t kPublicKeyLen = 32;
inline constexpr std::size_t kCapabilityLen = 16;

// An IPv4 or IPv6 address with a port, without zone index or flow information.
class SocketAddress {
 public:
  static SocketAddress v4(const std::array<std::uint8_t, 4>& octets, std::uint16_t port) noexcept;
  static SocketAddress v6(const std::array<std::uint8_t, 16>& octets, std::uint16_t port) noexcept;

  // The standard text form: "a.b.c.d:port" or "[v6]:port". Nothing else is accepted: no zone
  // index, no port with a sign or a leading zero, no port above 65535.
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;

  bool is_v6() const noexcept { return v6_; }
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> octets() const noexcept { return {octets_.data(), v6_ ? 16u : 4u}; }
  std::uint16_t port() const noexcept { return port_; }

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> octets_{};
  std::uint16_t port_ = 0;
};

enum class UriErrorKind : std::uint8_t {
  NotALink,
  MalformedFragment,
  RepeatedKey,
  UnsupportedVersion,
  MissingKey,    // key "v", "pk" or "cap"
  InvalidValue,  // key "name", "pk", "cap", "addrs" or "relay"
  NoRoute,
};

// Why a link was refused. No message text: a caller that shows it supplies its own.
struct UriError {
  UriErrorKind kind;
  std::string_view key{};  // the key concerned for MissingKey and InvalidValue, else empty

  friend bool operator==(const UriError&, const UriError&) = default;
};

struct PairingUri {
  std::array<std::uint8_t, kPublicKeyLen> pk{};
  secret::Secret<kCapabilityLen> cap;
  std::optional<std::string> name;
  std::vector<SocketAddress> addrs;
  std::optional<std::string> relay;
  std::optional<std::uint8_t> platform;

  // The link text. It holds the capability, so it comes in a self-wiping holder.
  std::expected<secret::SecretString, UriError> to_uri() const;
  static std::expected<PairingUri, UriError> parse(std::string_view link);
  std::expected<void, UriError> validate() const;

  PairingUri clone() const;
  friend bool operator==(const PairingUri& a, const PairingUri& b) noexcept;
};

}  // namespace weftline_protocol::uri
