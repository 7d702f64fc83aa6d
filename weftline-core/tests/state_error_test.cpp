#include "weftline_core/error/state_error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

using weftline_core::error::IoError;
using weftline_core::error::SqliteError;
using weftline_core::error::StateError;

namespace {

struct Case {
  StateError error;
  StateError::Kind kind;
  std::string message;
};

TEST(StateError, EveryVariantRendersItsExactMessage) {
  using K = StateError::Kind;
  const std::string hint = " (restore a copy, or run `quillmar reset`)";
  const Case cases[] = {
      {StateError::locked(), K::Locked, "another engine instance owns the state directory"},
      {StateError::schema_too_new(4, 3), K::SchemaTooNew, "state.db schema version 4 is newer than supported version 3"},
      {StateError::schema_too_new(-7, 3), K::SchemaTooNew,
       "state.db schema version -7 is newer than supported version 3"},
      {StateError::key_store_inconsistent(), K::KeyStoreInconsistent,
       "key store is inconsistent: an entry that should be absent already exists"},
      {StateError::entry_missing(), K::EntryMissing,
       "state.db exists but the key store lacks an entry; refusing to create a new identity (restore the entry, or "
       "run `quillmar reset`)"},
      {StateError::key_mismatch(), K::KeyMismatch,
       "state key does not match state.db (restore the matching state.db or key, or run `quillmar reset`)"},
      {StateError::entry_malformed(), K::EntryMalformed,
       "key store entry is malformed (repair it, or run `quillmar reset`)"},
      {StateError::key_file_not_selected(), K::KeyFileNotSelected,
       "the key store has no usable entry for this state directory, but the directory holds a key file (keys.cbor): "
       "this process probably did not select it; set QUILLMAR_KEY_STORE=file (on Linux also `key_store = \"file\"` "
       "in config.toml); after an interrupted reset that named the OS store, run `quillmar reset --keystore os`"},
      {StateError::key_store_unreachable("no secret service"), K::KeyStoreUnreachable,
       "OS key store unreachable: no secret service"},
      {StateError::key_store_unreachable(""), K::KeyStoreUnreachable, "OS key store unreachable: "},
      {StateError::foreign_database("it is not a regular file"), K::ForeignDatabase,
       "state.db is not an quillmar database (it is not a regular file); move the file away"},
      {StateError::damaged(), K::Damaged, "state.db is damaged (restore a copy, or run `quillmar reset`)"},
      {StateError::permissions_too_open("keys.cbor"), K::PermissionsTooOpen,
       "keys.cbor has permissions that are too open (it is accessible by group or others, or by other accounts on "
       "Windows)"},
      {StateError::authentication_failed(), K::AuthenticationFailed,
       "stored secret failed authentication (restore a copy, or run `quillmar reset`)"},
      {StateError::random_failure(), K::RandomFailure, "random number generator failure"},
      {StateError::key_store_timeout(), K::KeyStoreTimeout, "the key store did not answer within the time limit"},
      {StateError::io_other("state.db mutex poisoned"), K::Io, "I/O error: state.db mutex poisoned"},
      {StateError::io_errno(ENOENT), K::Io, "I/O error: No such file or directory"},
      // Only a primary code of SQLITE_CORRUPT earns the hint, extended codes included.
      {StateError::database({SQLITE_CORRUPT, "database disk image is malformed"}), K::Database,
       "database error: database disk image is malformed" + hint},
      {StateError::database({SQLITE_CORRUPT_INDEX, "corrupt index"}), K::Database,
       "database error: corrupt index" + hint},
      {StateError::database({SQLITE_NOTADB, "file is not a database"}), K::Database,
       "database error: file is not a database"},
      {StateError::database({SQLITE_BUSY, "database is locked"}), K::Database, "database error: database is locked"},
      {StateError::database({SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: peers.peer_id"}), K::Database,
       "database error: UNIQUE constraint failed: peers.peer_id"},
      {StateError::database({std::nullopt, "query returned no rows"}), K::Database,
       "database error: query returned no rows"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(StateError, KindsKeepTheirOrderAndDetails) {
  EXPECT_EQ(static_cast<int>(StateError::Kind::Locked), 0);
  EXPECT_EQ(static_cast<int>(StateError::Kind::Database), 15);
  const auto e = StateError::schema_too_new(4, 3);
  ASSERT_NE(e.schema_versions(), nullptr);
  EXPECT_EQ(e.schema_versions()->found, 4);
  EXPECT_EQ(e.sqlite_error(), nullptr);
  EXPECT_EQ(StateError::io_other("x").io_error()->text, "x");
}

}  // namespace
