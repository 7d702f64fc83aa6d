#include "weftline_protocol/error.hpp"

#include <array>
#include <cstdio>

namespace weftline_protocol::error {

std::string_view message(CborError e) noexcept {
  switch (e) {
    case CborError::UnexpectedEnd:
      return "input ends inside a data item";
    case CborError::TrailingBytes:
      return "bytes after the data item";
    case CborError::NotShortest:
      return "integer or length not in shortest form";
    case CborError::Indefinite:
      return "indefinite-length item";
    case CborError::ReservedInfo:
      return "reserved additional information value";
    case CborError::NegativeInteger:
      return "negative integers are not part of the profile";
    case CborError::Tag:
      return "tags are not allowed";
    case CborError::Float:
      return "floats are not allowed";
    case CborError::SimpleValue:
      return "undefined and unassigned simple values are not allowed";
    case CborError::KeyNotUnsigned:
      return "map key is not an unsigned integer";
    case CborError::KeysNotAscending:
      return "map keys not sorted ascending";
    case CborError::DuplicateKey:
      return "duplicate map key";
    case CborError::InvalidUtf8:
      return "text string is not valid UTF-8";
    case CborError::TooDeep:
      return "nesting too deep";
    case CborError::TooManyEntries:
      return "too many entries in a map or array";
  }
  return "";
}

std::optional<std::uint64_t> DecodeError::key() const noexcept {
  switch (kind_) {
    case Kind::MissingField:
    case Kind::WrongType:
    case Kind::OutOfRange:
    case Kind::LengthViolation:
    case Kind::UnknownEnum:
      return number_;
    default:
      return std::nullopt;
  }
}

std::string DecodeError::message() const {
  auto field = [this](std::string_view tail) { return "field " + std::to_string(number_) + std::string(tail); };
  switch (kind_) {
    case Kind::Cbor:
      return "cbor: " + std::string(error::message(cbor_error()));
    case Kind::UnknownMessageType: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(number_ & 0xff));
      return "unknown message type " + std::string(hex);
    }
    case Kind::UnknownRelayKind:
      return "unknown relay message kind " + std::to_string(number_);
    case Kind::NotAMap:
      return "payload is not a map";
    case Kind::MissingField:
      return "missing field " + std::to_string(number_);
    case Kind::WrongType:
      return field(" has the wrong type");
    case Kind::OutOfRange:
      return field(" is out of range");
    case Kind::LengthViolation:
      return field(" violates its length constraint");
    case Kind::UnknownEnum:
      return field(" has an unknown enumeration value");
    case Kind::Inconsistent:
      return "inconsistent fields: " + std::string(inconsistency());
  }
  return {};
}

namespace {
struct CodeInfo {
  ErrorCode code;
  std::string_view wire;
  std::string_view variant;
};

constexpr std::array<CodeInfo, 35> kCodes{{
    {ErrorCode::ProtocolVersion, "E_PROTOCOL_VERSION", "ProtocolVersion"},
    {ErrorCode::ProtocolViolation, "E_PROTOCOL_VIOLATION", "ProtocolViolation"},
    {ErrorCode::UnknownMessage, "E_UNKNOWN_MESSAGE", "UnknownMessage"},
    {ErrorCode::UnsupportedCritical, "E_UNSUPPORTED_CRITICAL", "UnsupportedCritical"},
    {ErrorCode::FrameTooLarge, "E_FRAME_TOO_LARGE", "FrameTooLarge"},
    {ErrorCode::LimitExceeded, "E_LIMIT_EXCEEDED", "LimitExceeded"},
    {ErrorCode::Timeout, "E_TIMEOUT", "Timeout"},
    {ErrorCode::DuplicateSession, "E_DUPLICATE_SESSION", "DuplicateSession"},
    {ErrorCode::AuthFailed, "E_AUTH_FAILED", "AuthFailed"},
    {ErrorCode::PeerNotTrusted, "E_PEER_NOT_TRUSTED", "PeerNotTrusted"},
    {ErrorCode::PairingExpired, "E_PAIRING_EXPIRED", "PairingExpired"},
    {ErrorCode::PairingConsumed, "E_PAIRING_CONSUMED", "PairingConsumed"},
    {ErrorCode::PairingProofInvalid, "E_PAIRING_PROOF_INVALID", "PairingProofInvalid"},
    {ErrorCode::PairingCommitMismatch, "E_PAIRING_COMMIT_MISMATCH", "PairingCommitMismatch"},
    {ErrorCode::SasRejected, "E_SAS_REJECTED", "SasRejected"},
    {ErrorCode::TransferNotFound, "E_TRANSFER_NOT_FOUND", "TransferNotFound"},
    {ErrorCode::TransferConflict, "E_TRANSFER_CONFLICT", "TransferConflict"},
    {ErrorCode::TransferOffsetInvalid, "E_TRANSFER_OFFSET_INVALID", "TransferOffsetInvalid"},
    {ErrorCode::TransferHashMismatch, "E_TRANSFER_HASH_MISMATCH", "TransferHashMismatch"},
    {ErrorCode::SourceChanged, "E_SOURCE_CHANGED", "SourceChanged"},
    {ErrorCode::Cancelled, "E_CANCELLED", "Cancelled"},
    {ErrorCode::TransferExpired, "E_TRANSFER_EXPIRED", "TransferExpired"},
    {ErrorCode::StreamSuperseded, "E_STREAM_SUPERSEDED", "StreamSuperseded"},
    {ErrorCode::InsufficientSpace, "E_INSUFFICIENT_SPACE", "InsufficientSpace"},
    {ErrorCode::QuotaExceeded, "E_QUOTA_EXCEEDED", "QuotaExceeded"},
    {ErrorCode::StorageFailure, "E_STORAGE_FAILURE", "StorageFailure"},
    {ErrorCode::PolicyDenied, "E_POLICY_DENIED", "PolicyDenied"},
    {ErrorCode::StateLocked, "E_STATE_LOCKED", "StateLocked"},
    {ErrorCode::EngineUnavailable, "E_ENGINE_UNAVAILABLE", "EngineUnavailable"},
    {ErrorCode::IpcVersion, "E_IPC_VERSION", "IpcVersion"},
    {ErrorCode::IpcUnknownMethod, "E_IPC_UNKNOWN_METHOD", "IpcUnknownMethod"},
    {ErrorCode::IpcInvalidParams, "E_IPC_INVALID_PARAMS", "IpcInvalidParams"},
    {ErrorCode::NotFound, "E_NOT_FOUND", "NotFound"},
    {ErrorCode::StateVersion, "E_STATE_VERSION", "StateVersion"},
    {ErrorCode::ConfigInvalid, "E_CONFIG_INVALID", "ConfigInvalid"},
}};

const CodeInfo* find(std::uint64_t number) noexcept {
  for (const auto& info : kCodes) {
    if (static_cast<std::uint64_t>(info.code) == number) return &info;
  }
  return nullptr;
}
}  // namespace

std::string_view as_str(ErrorCode code) noexcept {
  const CodeInfo* info = find(static_cast<std::uint64_t>(code));
  return info ? info->wire : std::string_view();
}

std::string_view debug_name(ErrorCode code) noexcept {
  const CodeInfo* info = find(static_cast<std::uint64_t>(code));
  return info ? info->variant : std::string_view();
}

std::optional<ErrorCode> from_code(std::uint64_t number) noexcept {
  const CodeInfo* info = find(number);
  if (!info) return std::nullopt;
  return info->code;
}

bool cancel_code_is_final(std::uint64_t number) noexcept {
  auto code = from_code(number);
  if (!code) return true;
  return *code != ErrorCode::TransferNotFound && *code != ErrorCode::QuotaExceeded;
}

}  // namespace weftline_protocol::error
