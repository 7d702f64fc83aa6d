/*
 * Runs a table of state errors through start_error_code and checks the code, kind, recovery and
 * reset flag that come back. Most rows share the code E_STORAGE_FAILURE, so the recovery value is
 * what tells the user's next step apart. The rows are independent of each other, and a new error
 * kind needs a row of its own here.
 */
#include <gtest/gtest.h>

#include "quillmar_desktop/engine_bridge/failure.hpp"

namespace {

using quillmar_desktop::engine_bridge::host::start_error_code;
using quillmar_desktop::engine_bridge::model::FailureKind;
using quillmar_desktop::engine_bridge::model::Recovery;
using weftline_core::error::SqliteError;
using weftline_core::error::StateError;

TEST(StartErrorMapping, EveryStateErrorKind) {
  struct Case {
    StateError error;
    const char* code;
    FailureKind kind;
    Recovery recovery;
    // True in the rows where the key entry is missing, malformed or does not match, or the state
    // is damaged. A locked, newer or foreign state and an unreachable key store are not reset
    // candidates.
    bool reset;
  };
  // Database errors are sorted by SQLite's primary result code, the low eight bits. 11 | (1 << 8)
  // is 267, and 267 & 0xff is 11 again, so the extended code counts as damage just like plain 11.
  // Code 26 (not a database) means a foreign file, while 5 (busy) or no code at all falls to
  // Other. A key store timeout has the same recovery as an unreachable store but a different kind.
  const std::vector<Case> cases{
      {StateError::locked(), "E_STATE_LOCKED", FailureKind::StateLocked, Recovery::Locked, false},
      {StateError::schema_too_new(9, 3), "E_STATE_VERSION", FailureKind::StartFailed, Recovery::NewerState, false},
      {StateError::key_store_inconsistent(), "E_STORAGE_FAILURE", FailureKind::StorageFailure, Recovery::Other, false},
      {StateError::entry_missing(), "E_STORAGE_FAILURE", FailureKind::StorageFailure, Recovery::EntryMissing, true},
      {StateError::key_mismatch(), "E_STORAGE_FAILURE", FailureKind::StorageFailure, Recovery::StateKeyMismatch, true},
      {StateError::entry_malformed(), "E_STORAGE_FAILURE", FailureKind::StorageFailure, Recovery::EntryMalformed, true},
      {StateError::key_file_not_selected(), "E_STORAGE_FAILURE", FailureKind::StorageFailure,
       Recovery::KeyFileNotSelected, false},
      {StateError::key_store_unreachable("no bus"), "E_STORAGE_FAILURE", FailureKind::StorageFailure,
       Recovery::KeyStoreUnreachable, false},
      {StateError::foreign_database("x"), "E_STORAGE_FAILURE", FailureKind::StorageFailure, Recovery::ForeignState,
       false},
      {StateError::damaged(), "E_STORAGE_FAILURE", FailureKind::StorageFailure, Recovery::StateDamaged, true},
      {StateError::permissions_too_open("keys.cbor"), "E_STORAGE_FAILURE", FailureKind::StorageFailure,
       Recovery::KeyFileTooOpen, false},
      {StateError::authentication_failed(), "E_STORAGE_FAILURE", FailureKind::StorageFailure, Recovery::StateDamaged,
       true},
      {StateError::random_failure(), "E_STORAGE_FAILURE", FailureKind::StorageFailure, Recovery::Other, false},
      {StateError::key_store_timeout(), "E_STORAGE_FAILURE", FailureKind::KeyStoreUnreachable,
       Recovery::KeyStoreUnreachable, false},
      {StateError::io_errno(5), "E_STORAGE_FAILURE", FailureKind::StorageFailure, Recovery::Other, false},
      {StateError::database(SqliteError{11, "corrupt"}), "E_STORAGE_FAILURE", FailureKind::StorageFailure,
       Recovery::StateDamaged, true},
      {StateError::database(SqliteError{11 | (1 << 8), "corrupt vtab"}), "E_STORAGE_FAILURE",
       FailureKind::StorageFailure, Recovery::StateDamaged, true},
      {StateError::database(SqliteError{26, "not a db"}), "E_STORAGE_FAILURE", FailureKind::StorageFailure,
       Recovery::ForeignState, false},
      {StateError::database(SqliteError{5, "busy"}), "E_STORAGE_FAILURE", FailureKind::StorageFailure,
       Recovery::Other, false},
      {StateError::database(SqliteError{std::nullopt, "no row"}), "E_STORAGE_FAILURE", FailureKind::StorageFailure,
       Recovery::Other, false},
  };
  for (const auto& c : cases) {
    // The checks below do not stop the loop, so the trace is needed to tell which row failed.
    SCOPED_TRACE(c.error.message());
    const auto f = start_error_code(c.error);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.recovery, c.recovery);
    EXPECT_EQ(f.reset_candidate, c.reset);
    // Holds even for errors built with a text, such as "no bus" or "corrupt": the text is not
    // passed on in detail.
    EXPECT_FALSE(f.detail);
  }
}

}  // namespace
