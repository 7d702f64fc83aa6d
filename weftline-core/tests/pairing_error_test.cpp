// Pairing errors: every kind's text and wire code.
#include <gtest/gtest.h>

#include "weftline_core/pairing/error.hpp"

namespace weftline_core::pairing {
namespace {

using db::StateError;

// Walks a table in which each row holds an error, the exact text it must give and the number its
// code must convert to, so a reworded message or a changed code fails on its own row.
TEST(PairingError, TextsAndCodes) {
  struct Case {
    PairingError error;
    std::string text;
    // An empty value means the error has no code, which is not the same as 0: the peer_ended(0)
    // row expects no code at all.
    std::optional<std::uint32_t> code;
  };
  // The text of peer_ended keeps the raw number, while the code survives for 114 but not for 999
  // or 0. Different errors may share a code, as the two SAS rejections do with 114. Rows that take
  // their text from StateError check that it is passed on unchanged, not how it is worded.
  const Case cases[] = {
      {PairingError::no_authenticated_answer(), "no authenticated answer from the inviter", std::nullopt},
      {PairingError::code_already_used(), "the pairing code was already used; a new code is needed", 111},
      {PairingError::interrupted(), "the pairing attempt was interrupted; this may indicate an attack", std::nullopt},
      {PairingError::timed_out(), "pairing timed out", 7},
      {PairingError::peer_ended(114), "the peer ended the session with error code 114", 114},
      {PairingError::peer_ended(999), "the peer ended the session with error code 999", std::nullopt},
      {PairingError::peer_ended(0), "the peer ended the session with error code 0", std::nullopt},
      {PairingError::aborted(ErrorCode::ProtocolViolation), "pairing aborted: ProtocolViolation", 2},
      {PairingError::aborted(ErrorCode::PairingProofInvalid), "pairing aborted: PairingProofInvalid", 112},
      {PairingError::aborted(ErrorCode::PairingCommitMismatch), "pairing aborted: PairingCommitMismatch", 113},
      {PairingError::sas_rejected_locally(), "the SAS was rejected by the local user", 114},
      {PairingError::sas_rejected_by_peer(), "the SAS was rejected by the peer", 114},
      {PairingError::capability_consumed(), "the pairing capability was already consumed", 111},
      {PairingError::capability_expired(), "the pairing capability expired", 110},
      {PairingError::cancelled(), "the pairing was cancelled", std::nullopt},
      {PairingError::too_many_sessions(), "too many concurrent pairing sessions", std::nullopt},
      {PairingError::too_many_invalid_proofs(), "too many invalid proofs from this source", std::nullopt},
      {PairingError(StateError::locked()), "another engine instance owns the state directory", 0x8000},
      {PairingError(StateError::schema_too_new(9, 3)), StateError::schema_too_new(9, 3).message(), 0x8006},
      {PairingError(StateError::damaged()), StateError::damaged().message(), 302},
      {PairingError(StateError::io_other("state.db mutex poisoned")), "I/O error: state.db mutex poisoned", 302},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    const auto code = c.error.code();
    // The code is cast to a plain number so it can be compared with the table, and the row's text
    // is printed to tell which row failed.
    EXPECT_EQ(code ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*code)) : std::nullopt, c.code) << c.text;
  }
}

}  // namespace
}  // namespace weftline_core::pairing
