#include "weftline_core/pairing/error.hpp"

#include <fmt/format.h>

namespace weftline_core::pairing {

ErrorCode state_error_code(const db::StateError& error) noexcept {
  switch (error.kind()) {
    case db::StateError::Kind::Locked: return ErrorCode::StateLocked;
    case db::StateError::Kind::SchemaTooNew: return ErrorCode::StateVersion;
    default: return ErrorCode::StorageFailure;
  }
}

std::optional<std::uint32_t> PairingError::peer_code() const noexcept {
  if (const auto* c = std::get_if<std::uint32_t>(&payload_)) return *c;
  return std::nullopt;
}

std::optional<ErrorCode> PairingError::aborted_code() const noexcept {
  if (const auto* c = std::get_if<ErrorCode>(&payload_)) return *c;
  return std::nullopt;
}

std::optional<ErrorCode> PairingError::code() const {
  switch (kind_) {
    case Kind::NoAuthenticatedAnswer:
    case Kind::Interrupted:
    case Kind::Cancelled:
    case Kind::TooManySessions:
    case Kind::TooManyInvalidProofs: return std::nullopt;
    case Kind::CodeAlreadyUsed:
    case Kind::CapabilityConsumed: return ErrorCode::PairingConsumed;
    case Kind::TimedOut: return ErrorCode::Timeout;
    case Kind::PeerEnded: return weftline_protocol::error::from_code(*peer_code());
    case Kind::Aborted: return aborted_code();
    case Kind::SasRejectedLocally:
    case Kind::SasRejectedByPeer: return ErrorCode::SasRejected;
    case Kind::CapabilityExpired: return ErrorCode::PairingExpired;
    case Kind::State: return state_error_code(*state_error());
  }
  return std::nullopt;
}

std::string PairingError::message() const {
  switch (kind_) {
    case Kind::NoAuthenticatedAnswer: return "no authenticated answer from the inviter";
    case Kind::CodeAlreadyUsed: return "the pairing code was already used; a new code is needed";
    case Kind::Interrupted: return "the pairing attempt was interrupted; this may indicate an attack";
    case Kind::TimedOut: return "pairing timed out";
    case Kind::PeerEnded: return fmt::format("the peer ended the session with error code {}", *peer_code());
    case Kind::Aborted:
      return fmt::format("pairing aborted: {}", weftline_protocol::error::debug_name(*aborted_code()));
    case Kind::SasRejectedLocally: return "the SAS was rejected by the local user";
    case Kind::SasRejectedByPeer: return "the SAS was rejected by the peer";
    case Kind::CapabilityConsumed: return "the pairing capability was already consumed";
    case Kind::CapabilityExpired: return "the pairing capability expired";
    case Kind::Cancelled: return "the pairing was cancelled";
    case Kind::TooManySessions: return "too many concurrent pairing sessions";
    case Kind::TooManyInvalidProofs: return "too many invalid proofs from this source";
    case Kind::State: return state_error()->message();
  }
  return "pairing failed";
}

}  // namespace weftline_core::pairing
