/*
 * Builds the message text of a StateError from its kind and, for the kinds that carry one, the
 * detail stored beside it. Several texts also tell the user how to recover, so they name commands
 * and settings that must stay in step with the program.
 */
#include "weftline_core/error/state_error.hpp"

#include <fmt/format.h>

namespace weftline_core::error {

namespace {
constexpr int sqlite_corrupt = 11;  // SQLITE_CORRUPT; kept here so this file needs no SQLite header
}

// Kind and detail must match: std::get throws std::bad_variant_access when detail_ holds another
// type than the case expects. Kinds with a fixed text do not read the detail.
std::string StateError::message() const {
  switch (kind_) {
    case Kind::Locked:
      return "another engine instance owns the state directory";
    case Kind::SchemaTooNew: {
      const auto& v = std::get<SchemaVersions>(detail_);
      return fmt::format("state.db schema version {} is newer than supported version {}", v.found, v.supported);
    }
    case Kind::KeyStoreInconsistent:
      return "key store is inconsistent: an entry that should be absent already exists";
    case Kind::EntryMissing:
      return "state.db exists but the key store lacks an entry; refusing to create a new identity "
             "(restore the entry, or run `quillmar reset`)";
    case Kind::KeyMismatch:
      return "state key does not match state.db (restore the matching state.db or key, or run `quillmar reset`)";
    case Kind::EntryMalformed:
      return "key store entry is malformed (repair it, or run `quillmar reset`)";
    case Kind::KeyFileNotSelected:
      return "the key store has no usable entry for this state directory, but the directory holds a key file "
             "(keys.cbor): this process probably did not select it; set QUILLMAR_KEY_STORE=file (on Linux also "
             "`key_store = \"file\"` in config.toml); after an interrupted reset that named the OS store, run "
             "`quillmar reset --keystore os`";
    case Kind::KeyStoreUnreachable:
      return fmt::format("OS key store unreachable: {}", std::get<std::string>(detail_));
    case Kind::ForeignDatabase:
      // The detail is a string_view here and for PermissionsTooOpen, so the characters it points
      // to must outlive the error.
      return fmt::format("state.db is not an quillmar database ({}); move the file away",
                         std::get<std::string_view>(detail_));
    case Kind::Damaged:
      return "state.db is damaged (restore a copy, or run `quillmar reset`)";
    case Kind::PermissionsTooOpen:
      return fmt::format(
          "{} has permissions that are too open (it is accessible by group or others, or by other accounts on "
          "Windows)",
          std::get<std::string_view>(detail_));
    case Kind::AuthenticationFailed:
      return "stored secret failed authentication (restore a copy, or run `quillmar reset`)";
    case Kind::RandomFailure:
      return "random number generator failure";
    case Kind::KeyStoreTimeout:
      return "the key store did not answer within the time limit";
    case Kind::Io:
      return fmt::format("I/O error: {}", std::get<IoError>(detail_).message());
    case Kind::Database: {
      const auto& e = std::get<SqliteError>(detail_);
      std::string inner = fmt::format("database error: {}", e.text);
      // Compares the primary code so that extended codes count too: 267 is 11 + 256, and its
      // primary code is 11. Only corruption gets the recovery hint.
      if (e.primary_code() == sqlite_corrupt) inner += " (restore a copy, or run `quillmar reset`)";
      return inner;
    }
  }
  // Reached only by a kind without a case above, which yields an empty message.
  return {};
}

}  // namespace weftline_core::error
