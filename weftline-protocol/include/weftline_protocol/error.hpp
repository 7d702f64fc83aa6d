// Errors of the protocol decoders and the wire error codes exchanged between peers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace weftline_protocol::error {

// A violation of the strict CBOR profile.
enum class CborError : std::uint8_t {
  UnexpectedEnd,
  TrailingBytes,
  NotShortest,
  Indefinite,
  ReservedInfo,
  NegativeInteger,
  Tag,
  Float,
  SimpleValue,
  KeyNotUnsigned,
  KeysNotAscending,
  DuplicateKey,
  InvalidUtf8,
  TooDeep,
  TooManyEntries,
};

std::string_view message(CborError e) noexcept;

// The error of every decoder built on the CBOR codec. Field errors name the map key.
class DecodeError {
 public:
  enum class Kind : std::uint8_t {
    Cbor,
    UnknownMessageType,
    UnknownRelayKind,
    NotAMap,
    MissingField,
    WrongType,
    OutOfRange,
    LengthViolation,
    UnknownEnum,
    Inconsistent,
  };

  static DecodeError cbor(CborError e) noexcept { return {Kind::Cbor, static_cast<std::uint64_t>(e), nullptr}; }
  static DecodeError unknown_message_type(std::uint8_t type) noexcept {
    return {Kind::UnknownMessageType, type, nullptr};
  }
  static DecodeError unknown_relay_kind(std::uint64_t kind) noexcept { return {Kind::UnknownRelayKind, kind, nullptr}; }
  static DecodeError not_a_map() noexcept { return {Kind::NotAMap, 0, nullptr}; }
  static DecodeError missing_field(std::uint64_t key) noexcept { return {Kind::MissingField, key, nullptr}; }
  static DecodeError wrong_type(std::uint64_t key) noexcept { return {Kind::WrongType, key, nullptr}; }
  static DecodeError out_of_range(std::uint64_t key) noexcept { return {Kind::OutOfRange, key, nullptr}; }
  static DecodeError length_violation(std::uint64_t key) noexcept { return {Kind::LengthViolation, key, nullptr}; }
  static DecodeError unknown_enum(std::uint64_t key) noexcept { return {Kind::UnknownEnum, key, nullptr}; }
  // `text` must be a static sentence.
  static DecodeError inconsistent(const char* text) noexcept { return {Kind::Inconsistent, 0, text}; }

  Kind kind() const noexcept { return kind_; }
  // The map key of a field error, none for the other kinds.
  std::optional<std::uint64_t> key() const noexcept;
  CborError cbor_error() const noexcept { return static_cast<CborError>(number_); }
  // The frame type, relay kind or key the error carries.
  std::uint64_t number() const noexcept { return number_; }
  std::string_view inconsistency() const noexcept { return text_ ? std::string_view(text_) : std::string_view(); }

  // The display text, e.g. "field 4 has the wrong type".
  std::string message() const;

  friend bool operator==(const DecodeError& a, const DecodeError& b) noexcept {
    return a.kind_ == b.kind_ && a.number_ == b.number_ && a.inconsistency() == b.inconsistency();
  }

 private:
  DecodeError(Kind kind, std::uint64_t number, const char* text) noexcept : number_(number), text_(text), kind_(kind) {}
  std::uint64_t number_;
  const char* text_;
  Kind kind_;
};

// The wire error codes; each value is its wire number.
enum class ErrorCode : std::uint16_t {
  ProtocolVersion = 1,
  ProtocolViolation = 2,
  UnknownMessage = 3,
  UnsupportedCritical = 4,
  FrameTooLarge = 5,
  LimitExceeded = 6,
  Timeout = 7,
  DuplicateSession = 8,
  AuthFailed = 100,
  PeerNotTrusted = 101,
  PairingExpired = 110,
  PairingConsumed = 111,
  PairingProofInvalid = 112,
  PairingCommitMismatch = 113,
  SasRejected = 114,
  TransferNotFound = 200,
  TransferConflict = 201,
  TransferOffsetInvalid = 202,
  TransferHashMismatch = 203,
  SourceChanged = 204,
  Cancelled = 205,
  TransferExpired = 206,
  StreamSuperseded = 207,
  InsufficientSpace = 300,
  QuotaExceeded = 301,
  StorageFailure = 302,
  PolicyDenied = 303,
  StateLocked = 0x8000,
  EngineUnavailable = 0x8001,
  IpcVersion = 0x8002,
  IpcUnknownMethod = 0x8003,
  IpcInvalidParams = 0x8004,
  NotFound = 0x8005,
  StateVersion = 0x8006,
  ConfigInvalid = 0x8007,
};

// The wire name, e.g. "E_POLICY_DENIED".
std::string_view as_str(ErrorCode code) noexcept;
// The variant name, e.g. "FrameTooLarge".
std::string_view debug_name(ErrorCode code) noexcept;
// The code with exactly this number, none for an unassigned number.
std::optional<ErrorCode> from_code(std::uint64_t number) noexcept;
// Whether a cancel carrying this received number ends the transfer for good.
bool cancel_code_is_final(std::uint64_t number) noexcept;

}  // namespace weftline_protocol::error
