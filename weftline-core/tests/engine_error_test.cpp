// Which way out a failed start offers, for every kind of failure.
#include <gtest/gtest.h>

#include "weftline_core/engine/engine.hpp"

namespace weftline_core::engine {
namespace {

using error::SqliteError;
using error::StateError;

// Each row goes the way a caller would: the error yields a recovery value, and its text key is
// compared. Several failures may share one key.
TEST(EngineErrorRecovery, EveryCaseMapsToItsHint) {
  struct Case {
    EngineError error;
    std::string_view key;
  };
  // The checks after the loop pick rows 0, 1 and 21 by index, so a new row belongs at the end.
  // SQLite keeps the primary code in the low byte: 11 | (1 << 8) is 267, and 267 & 0xff is 11
  // again, so both corruption rows give "stateDamaged".
  const std::vector<Case> cases{
      {EngineError::state(StateError::locked(), 2), "locked"},
      {EngineError::state(StateError::schema_too_new(9, 3)), "newerState"},
      {EngineError::state(StateError::key_store_unreachable("no bus")), "keyStoreUnreachable"},
      {EngineError::state(StateError::key_store_timeout()), "keyStoreUnreachable"},
      {EngineError::state(StateError::permissions_too_open("keys.cbor")), "keyFileTooOpen"},
      {EngineError::state(StateError::key_file_not_selected()), "keyFileNotSelected"},
      {EngineError::state(StateError::entry_missing()), "entryMissing"},
      {EngineError::state(StateError::key_mismatch()), "stateKeyMismatch"},
      {EngineError::state(StateError::entry_malformed()), "entryMalformed"},
      {EngineError::state(StateError::damaged()), "stateDamaged"},
      {EngineError::state(StateError::authentication_failed()), "stateDamaged"},
      {EngineError::state(StateError::database(SqliteError{11, "corrupt"})), "stateDamaged"},
      {EngineError::state(StateError::database(SqliteError{11 | (1 << 8), "corrupt vtab"})), "stateDamaged"},
      {EngineError::state(StateError::foreign_database(error::not_sqlite_reason)), "foreignState"},
      {EngineError::state(StateError::database(SqliteError{26, "not a database"})), "foreignState"},
      {EngineError::state(StateError::database(SqliteError{5, "busy"})), "other"},
      {EngineError::state(StateError::database(SqliteError{std::nullopt, "no row"})), "other"},
      {EngineError::state(StateError::key_store_inconsistent()), "other"},
      {EngineError::state(StateError::random_failure()), "other"},
      {EngineError::state(StateError::io_other("blocking task failed")), "other"},
      {EngineError::state(StateError::io_errno(EACCES)), "other"},
      {EngineError::config(config::ConfigError("/s/config.toml", "bad")), "notAboutState"},
      {EngineError::endpoint("HOME is not set"), "notAboutState"},
      {EngineError::transport("I/O error: Address already in use"), "notAboutState"},
      {EngineError::transfer("part file unreadable"), "notAboutState"},
      {EngineError::relay("bad root"), "notAboutState"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recovery_key(c.error.recovery()), c.key) << c.error.message();
  }
  // Row 0 was built with step 2. Row 1 was given none and must report kNoStep, not a step number.
  EXPECT_EQ(cases[0].error.step(), 2);
  EXPECT_EQ(cases[1].error.step(), kNoStep);
  EXPECT_EQ(cases[21].error.message(), "/s/config.toml: bad");
  // None of the rows above yields this key, so it is checked directly.
  EXPECT_EQ(recovery_key(Recovery::ConfigInvalid), "configInvalid");
}

TEST(NowMs, ClampsBeforeTheEpoch) {
  using std::chrono::system_clock;
  // Five seconds before the epoch must give 0, not wrap round to a huge unsigned number.
  EXPECT_EQ(now_ms_at(system_clock::time_point(std::chrono::seconds(-5))), 0u);
  // 1'234'999'999 ns is 1234.999999 ms, and the fraction is cut off, not rounded.
  EXPECT_EQ(now_ms_at(system_clock::time_point(std::chrono::nanoseconds(1'234'999'999))), 1234u);
  // Guards the unit: a count of seconds would be about a thousand times too small.
  EXPECT_GT(now_ms(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace weftline_core::engine
