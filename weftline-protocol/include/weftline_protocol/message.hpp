// The session messages two devices exchange, one per engine frame, and the payloads carried
// inside the second and third messages of the XX pairing handshake.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/error.hpp"
#include "weftline_protocol/fields.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_protocol::message {

using cbor::Value;
using error::DecodeError;
using fields::Bytes32;
using fields::Id16;
using fields::RelayEntry;
using Secret32 = secret::Secret<32>;

// A sender's platform: codes 0 to 7 are known; any other number is kept as it came.
enum class KnownPlatform : std::uint8_t { Unknown, Linux, Windows, Macos, Android, Ios, Web, AndroidTv };
struct Platform {
  std::uint64_t code = 0;
  bool is_known() const noexcept { return code <= 7; }
  std::optional<KnownPlatform> known() const noexcept {
    return is_known() ? std::optional(static_cast<KnownPlatform>(code)) : std::nullopt;
  }
  friend bool operator==(const Platform&, const Platform&) = default;
};

// Frame type 1: the first message of a session.
struct Hello {
  std::uint16_t major = 1;
  std::uint16_t minor = 0;
  std::string device_name;  // 1 to 64 bytes
  std::string software;     // 1 to 128 bytes
  Platform platform;
  std::uint64_t clock_ms = 0;
  std::vector<std::uint16_t> supported_majors{1};  // not empty, strictly ascending
  friend bool operator==(const Hello&, const Hello&) = default;
};

// A capability value: a flag, a number, a text or a list of numbers.
using CapabilityValue = std::variant<bool, std::uint64_t, std::string, std::vector<std::uint64_t>>;
struct Capability {
  std::uint16_t id = 0;
  CapabilityValue value;
  bool critical = false;
  friend bool operator==(const Capability&, const Capability&) = default;
};

// Frame type 2: ids strictly ascending.
struct CapabilityList {
  std::vector<Capability> capabilities;
  friend bool operator==(const CapabilityList&, const CapabilityList&) = default;
};

// Frame type 3. Fatal ends the session; otherwise only the stream it travels on.
struct ErrorReport {
  std::uint32_t code = 0;
  bool fatal = false;
  std::optional<std::string> message;  // at most 512 bytes
  friend bool operator==(const ErrorReport&, const ErrorReport&) = default;
};

// Frame types 4 and 5.
struct KeepAlive {
  std::uint64_t counter = 0;
  friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
};
struct KeepAliveAnswer {
  std::uint64_t counter = 0;
  friend bool operator==(const KeepAliveAnswer&, const KeepAliveAnswer&) = default;
};

// Frame type 16. The text is the user's clipboard: it wipes itself when dropped.
struct ClipboardItem {
  Id16 id{};
  std::uint64_t clock = 0;  // hybrid logical clock value
  Bytes32 digest{};         // BLAKE3-256 of the text
  secret::SecretString text;
  friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};

// Frame type 32: the offer of one file; the hash algorithm is always 1 (BLAKE3-256).
struct TransferOpen {
  Id16 transfer_id{};
  std::string file_name;  // 1 to 255 bytes
  std::uint64_t size = 0;
  Bytes32 hash{};
  std::uint32_t chunk_size = 0;
  bool flag = false;
  std::optional<std::string> media_type;  // 1 to 127 bytes
  friend bool operator==(const TransferOpen&, const TransferOpen&) = default;
};

// Frame type 33: accepted exactly when an acknowledged offset is present.
struct TransferAnswer {
  Id16 transfer_id{};
  std::optional<std::uint64_t> acked_offset;
  bool accepted() const noexcept { return acked_offset.has_value(); }
  friend bool operator==(const TransferAnswer&, const TransferAnswer&) = default;
};

// Frame type 34.
struct TransferData {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const TransferData&, const TransferData&) = default;
};

// Frame types 36, 39 and 40: a transfer id only.
struct TransferDone {
  Id16 transfer_id{};
  friend bool operator==(const TransferDone&, const TransferDone&) = default;
};
struct TransferReady {
  Id16 transfer_id{};
  friend bool operator==(const TransferReady&, const TransferReady&) = default;
};
struct TransferPause {
  Id16 transfer_id{};
  friend bool operator==(const TransferPause&, const TransferPause&) = default;
};

// Frame type 37.
struct TransferCancel {
  Id16 transfer_id{};
  std::uint32_t reason = 0;            // a wire error code
  std::optional<std::string> message;  // at most 512 bytes
  friend bool operator==(const TransferCancel&, const TransferCancel&) = default;
};

// Frame type 38: variant 0 carries the id only; variant 1 adds a code (0 to 12) and maybe a number.
struct TransferReport {
  struct Detail {
    std::uint8_t code = 0;
    std::optional<std::uint64_t> number;
    friend bool operator==(const Detail&, const Detail&) = default;
  };
  Id16 transfer_id{};
  std::optional<Detail> detail;
  friend bool operator==(const TransferReport&, const TransferReport&) = default;
};

// Frame type 48: the joiner's capability proof and its name in NFC.
struct PairingProof {
  Bytes32 proof{};
  std::string device_name;  // 1 to 64 bytes
  friend bool operator==(const PairingProof&, const PairingProof&) = default;
};

// Frame type 49: the value that opens the handshake's commitment.
struct NonceReveal {
  Bytes32 nonce{};
  friend bool operator==(const NonceReveal&, const NonceReveal&) = default;
};

// Frame type 50.
struct SasDecision {
  bool confirmed = false;
  friend bool operator==(const SasDecision&, const SasDecision&) = default;
};

// Frame type 51. Its keys and token wipe themselves when dropped.
struct PairingSecrets {
  Secret32 discovery_secret;
  std::optional<Secret32> second_secret;
  std::optional<RelayEntry> relay;
  std::optional<std::string> text;  // 1 to 64 bytes
  friend bool operator==(const PairingSecrets&, const PairingSecrets&) = default;
};

// Frame type 64. A relay entry and relay_removed never travel together.
struct SecretsUpdate {
  std::uint64_t sequence = 0;
  std::optional<Secret32> secret;
  std::optional<RelayEntry> relay;
  bool relay_removed = false;
  friend bool operator==(const SecretsUpdate&, const SecretsUpdate&) = default;
};

// Frame type 65.
struct SecretsUpdateAck {
  std::uint64_t sequence = 0;
  friend bool operator==(const SecretsUpdateAck&, const SecretsUpdateAck&) = default;
};

// The frame types in the order of the kinds below.
inline constexpr std::array<std::uint8_t, 20> kFrameTypes = {1,  2,  3,  4,  5,  16, 32, 33, 34, 36,
                                                             37, 38, 39, 40, 48, 49, 50, 51, 64, 65};
inline constexpr std::uint8_t kHelloType = 1;
inline constexpr std::uint8_t kClipboardItemType = 16;
inline constexpr std::uint8_t kTransferOpenType = 32;
inline constexpr std::uint8_t kTransferAnswerType = 33;
inline constexpr std::uint8_t kTransferDataType = 34;
inline constexpr std::uint8_t kTransferCancelType = 37;
inline constexpr std::uint8_t kPairingProofType = 48;
inline constexpr std::uint8_t kPairingSecretsType = 51;
inline constexpr std::uint8_t kSecretsUpdateType = 64;

// The kind index (0 to 19) of a frame type, none for an unknown type.
std::optional<std::size_t> kind_index(std::uint8_t frame_type) noexcept;

class Message {
 public:
  using Kind = std::variant<Hello, CapabilityList, ErrorReport, KeepAlive, KeepAliveAnswer, ClipboardItem, TransferOpen,
                            TransferAnswer, TransferData, TransferDone, TransferCancel, TransferReport, TransferReady,
                            TransferPause, PairingProof, NonceReveal, SasDecision, PairingSecrets, SecretsUpdate,
                            SecretsUpdateAck>;
  static_assert(std::variant_size_v<Kind> == kFrameTypes.size());

  template <class T>
  requires std::is_constructible_v<Kind, T&&> Message(T&& kind)
      : kind_(std::forward<T>(kind)) {}  // NOLINT: implicit from each kind

  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  // An explicit deep copy; copies of secrets wipe themselves too.
  Message clone() const;

  // The frame type says which kind the payload holds; it must be one of the twenty.
  static std::expected<Message, DecodeError> from_value(std::uint8_t frame_type, Value value);
  // The payload map; absent optional fields are left out.
  Value to_value() const;
  // Checks the bounds a decoder would check; a message that fails is never sent.
  std::expected<void, DecodeError> validate() const;

  std::uint8_t frame_type() const noexcept { return kFrameTypes[kind_.index()]; }
  const Kind& kind() const noexcept { return kind_; }
  Kind& kind() noexcept { return kind_; }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&kind_);
  }
  template <class T>
  T* get() noexcept {
    return std::get_if<T>(&kind_);
  }

  friend bool operator==(const Message& a, const Message& b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// The payload of the second and third XX handshake messages: the map {1: 32 bytes} (the
// inviter's commitment in the second, the joiner's random value in the third).
struct XxPayload {
  static std::expected<Bytes32, DecodeError> decode(std::span<const std::uint8_t> payload);
  static std::vector<std::uint8_t> encode(const Bytes32& value);
};
using XxMsg2Payload = XxPayload;
using XxMsg3Payload = XxPayload;

}  // namespace weftline_protocol::message
