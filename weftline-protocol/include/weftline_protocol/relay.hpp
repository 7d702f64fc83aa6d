// Relay control messages: what a device and a relay say to each other over the relay's
// WebSocket before (and, on a listener's control connection, besides) the relayed Noise
// records. Each message is one CBOR map whose key 0 holds the kind; kinds 1 to 6 go to the
// relay, kinds 16 to 20 come from it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/error.hpp"

namespace weftline_protocol::relay {

using Bytes32 = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

// Decoder limits of a relay message: the codec's, then a tighter entry bound that every
// container but the listener registration's list must meet.
inline constexpr std::uint64_t kMaxDepth = 4;
inline constexpr std::uint64_t kMaxEntries = 1024;
inline constexpr std::uint64_t kMaxEntriesGuarded = 64;
inline constexpr std::size_t kMaxErrorTextBytes = 256;

// Why a relayed connection is refused (kind 6, and kind 20's key 4). Any other wire number is
// kept as it is: `static_cast<RefuseReason>(n)`.
enum class RefuseReason : std::uint64_t {
  Busy = 1,
  Unsupported = 2,  // the subprotocol asked for is not served
};

// The relay's failure codes (kind 20, key 1). Anything outside 1 to 11 does not decode.
enum class RelayErrorCode : std::uint8_t {
  BadRequest = 1,
  Unauthorized = 2,
  RateLimited = 3,
  NotFound = 4,
  SlotExists = 5,
  NoListener = 6,
  Timeout = 7,
  Rejected = 8,
  VersionMismatch = 9,
  LimitExceeded = 10,
  Overloaded = 11,
};

// The code's name, which is also its text form ("RateLimited").
std::string_view name(RelayErrorCode code) noexcept;

// Kind 1: keep a pairing slot open under a rendezvous id for `ttl_secs` seconds.
struct OpenSlot {
  Bytes32 rendezvous{};
  std::uint32_t ttl_secs = 0;
  friend bool operator==(const OpenSlot&, const OpenSlot&) = default;
};
// Kind 2: join the pairing slot held under a rendezvous id.
struct JoinSlot {
  Bytes32 rendezvous{};
  friend bool operator==(const JoinSlot&, const JoinSlot&) = default;
};
// Kind 3: connect this socket to the listener registered under a rendezvous id.
struct Dial {
  Bytes32 rendezvous{};
  friend bool operator==(const Dial&, const Dial&) = default;
};
// Kind 4: accept a connection the relay announced.
struct Accept {
  Id16 connection{};
  friend bool operator==(const Accept&, const Accept&) = default;
};
// Kind 5: register this control connection as the listener for these rendezvous ids.
struct Register {
  std::vector<Bytes32> rendezvous;
  friend bool operator==(const Register&, const Register&) = default;
};
// Kind 6: refuse a connection the relay announced.
struct Refuse {
  Id16 connection{};
  RefuseReason reason = RefuseReason::Busy;
  friend bool operator==(const Refuse&, const Refuse&) = default;
};
// Kind 16: the relay holds the request and waits for the other end.
struct Waiting {
  std::uint64_t value = 0;
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
// Kind 17: the relay has joined this socket to the other end.
struct Joined {
  friend bool operator==(const Joined&, const Joined&) = default;
};
// Kind 18: the relay confirms a registration.
struct Registered {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  friend bool operator==(const Registered&, const Registered&) = default;
};
// Kind 19: a dialer asks for this listening device.
struct Incoming {
  Id16 connection{};
  Bytes32 rendezvous{};
  std::string subprotocol;
  friend bool operator==(const Incoming&, const Incoming&) = default;
};
// Kind 20: the relay refuses or ends a request.
struct ErrorReport {
  RelayErrorCode code = RelayErrorCode::BadRequest;
  std::optional<std::string> message;  // at most 256 bytes
  std::optional<Id16> about;           // the connection or slot concerned
  std::optional<RefuseReason> reason;
  friend bool operator==(const ErrorReport&, const ErrorReport&) = default;
};

enum class Kind : std::uint8_t {
  OpenSlot = 1,
  JoinSlot = 2,
  Dial = 3,
  Accept = 4,
  Register = 5,
  Refuse = 6,
  Waiting = 16,
  Joined = 17,
  Registered = 18,
  Incoming = 19,
  ErrorReport = 20,
};

namespace detail {
template <class T, class Variant>
struct is_kind : std::false_type {};
template <class T, class... Kinds>
struct is_kind<T, std::variant<Kinds...>> : std::bool_constant<(std::is_same_v<T, Kinds> || ...)> {};
}  // namespace detail

class RelayMessage {
 public:
  using Body = std::variant<OpenSlot, JoinSlot, Dial, Accept, Register, Refuse, Waiting, Joined, Registered, Incoming,
                            ErrorReport>;

  explicit RelayMessage(Body body) noexcept : body_(std::move(body)) {}
  // Any one kind converts to a message: `RelayMessage m = Waiting{5};`.
  template <class T>
  requires detail::is_kind<std::remove_cvref_t<T>, Body>::value RelayMessage(T&& body)
      : body_(std::forward<T>(body)) {}  // NOLINT(google-explicit-constructor)

  // Decodes the bytes of one binary WebSocket message.
  static std::expected<RelayMessage, error::DecodeError> decode(std::span<const std::uint8_t> bytes);
  // The message as its CBOR map.
  cbor::Value to_value() const;
  // The encoding in one buffer of exactly its length; the intermediate value is wiped.
  std::vector<std::uint8_t> encode_zeroizing() const;

  Kind kind() const noexcept;
  const Body& body() const noexcept { return body_; }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&body_);
  }

  friend bool operator==(const RelayMessage&, const RelayMessage&) = default;

 private:
  Body body_;
};

}  // namespace weftline_protocol::relay
