// The one error of pairing: fourteen kinds with fixed texts and an optional wire code, which
// the pairing manager logs and reports when a pairing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "weftline_core/db/state_db.hpp"
#include "weftline_protocol/error.hpp"

namespace weftline_core::pairing {

using weftline_protocol::error::ErrorCode;

class PairingError {
 public:
  enum class Kind : std::uint8_t {
    NoAuthenticatedAnswer = 0,
    CodeAlreadyUsed = 1,
    Interrupted = 2,
    TimedOut = 3,
    PeerEnded = 4,
    Aborted = 5,
    SasRejectedLocally = 6,
    SasRejectedByPeer = 7,
    CapabilityConsumed = 8,
    CapabilityExpired = 9,
    Cancelled = 10,
    TooManySessions = 11,
    TooManyInvalidProofs = 12,
    State = 13,
  };

  // The kinds without a payload.
  static PairingError of(Kind kind) { return PairingError(kind, std::monostate{}); }
  static PairingError no_authenticated_answer() { return of(Kind::NoAuthenticatedAnswer); }
  static PairingError code_already_used() { return of(Kind::CodeAlreadyUsed); }
  static PairingError interrupted() { return of(Kind::Interrupted); }
  static PairingError timed_out() { return of(Kind::TimedOut); }
  static PairingError sas_rejected_locally() { return of(Kind::SasRejectedLocally); }
  static PairingError sas_rejected_by_peer() { return of(Kind::SasRejectedByPeer); }
  static PairingError capability_consumed() { return of(Kind::CapabilityConsumed); }
  static PairingError capability_expired() { return of(Kind::CapabilityExpired); }
  static PairingError cancelled() { return of(Kind::Cancelled); }
  static PairingError too_many_sessions() { return of(Kind::TooManySessions); }
  static PairingError too_many_invalid_proofs() { return of(Kind::TooManyInvalidProofs); }

  static PairingError peer_ended(std::uint32_t code) { return PairingError(Kind::PeerEnded, code); }
  static PairingError aborted(ErrorCode code) { return PairingError(Kind::Aborted, code); }
  static PairingError state(db::StateError error) { return PairingError(Kind::State, std::move(error)); }
  // A store failure passed on (the conversion the store's callers use).
  PairingError(db::StateError error) : PairingError(Kind::State, std::move(error)) {}  // NOLINT: implicit

  Kind kind() const noexcept { return kind_; }
  // The peer's close code of PeerEnded.
  std::optional<std::uint32_t> peer_code() const noexcept;
  // The carried code of Aborted.
  std::optional<ErrorCode> aborted_code() const noexcept;
  const db::StateError* state_error() const noexcept { return std::get_if<db::StateError>(&payload_); }

  // The wire code the pairing manager reports, when the kind has one.
  std::optional<ErrorCode> code() const;
  // The fixed text (with the peer's number, the code's name or the state error's own text).
  std::string message() const;

  friend bool operator==(const PairingError&, const PairingError&) = default;

 private:
  using Payload = std::variant<std::monostate, std::uint32_t, ErrorCode, db::StateError>;
  PairingError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

// The wire code of a state error: locked 0x8000, a newer schema 0x8006, else 302.
ErrorCode state_error_code(const db::StateError& error) noexcept;

}  // namespace weftline_core::pairing
