// The one error value of everything the engine keeps between runs: the state directory and
// its lock, the key stores, and state.db with its sealed columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace weftline_core::error {

// An operating-system I/O failure, or one of the engine's own failures that carry only a text
// (such as "state.db mutex poisoned"). The text, when present, is the error's own text;
// otherwise the error code's message is.
struct IoError {
  std::error_code code;
  std::string text;

  static IoError from_errno(int err) { return IoError{std::error_code(err, std::system_category()), {}}; }
  // An error of the kind Other that carries only a text.
  static IoError other(std::string text) { return IoError{{}, std::move(text)}; }

  std::string message() const { return text.empty() ? code.message() : text; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

// A SQLite failure. `code` is SQLite's (extended) result code when the failure came from
// SQLite itself; failures found by our own code around it (a value of an unexpected type, a
// statement that returned no row) carry no code.
struct SqliteError {
  std::optional<int> code;
  std::string text;

  // The primary part of the result code (the low eight bits), when there is a code.
  std::optional<int> primary_code() const {
    if (!code) return std::nullopt;
    return *code & 0xff;
  }
  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

class StateError {
 public:
  // In this order; callers tell the variants apart by kind.
  enum class Kind : std::uint8_t {
    Locked = 0,
    SchemaTooNew = 1,
    KeyStoreInconsistent = 2,
    EntryMissing = 3,
    KeyMismatch = 4,
    EntryMalformed = 5,
    KeyFileNotSelected = 6,
    KeyStoreUnreachable = 7,
    ForeignDatabase = 8,
    Damaged = 9,
    PermissionsTooOpen = 10,
    AuthenticationFailed = 11,
    RandomFailure = 12,
    KeyStoreTimeout = 13,
    Io = 14,
    Database = 15,
  };

  struct SchemaVersions {
    std::int64_t found;
    std::int64_t supported;
    friend bool operator==(const SchemaVersions&, const SchemaVersions&) = default;
  };

  // The variants without a detail.
  static StateError locked() { return StateError(Kind::Locked); }
  static StateError key_store_inconsistent() { return StateError(Kind::KeyStoreInconsistent); }
  static StateError entry_missing() { return StateError(Kind::EntryMissing); }
  static StateError key_mismatch() { return StateError(Kind::KeyMismatch); }
  static StateError entry_malformed() { return StateError(Kind::EntryMalformed); }
  static StateError key_file_not_selected() { return StateError(Kind::KeyFileNotSelected); }
  static StateError damaged() { return StateError(Kind::Damaged); }
  static StateError authentication_failed() { return StateError(Kind::AuthenticationFailed); }
  static StateError random_failure() { return StateError(Kind::RandomFailure); }
  static StateError key_store_timeout() { return StateError(Kind::KeyStoreTimeout); }

  // The variants with a detail. The fixed texts are chosen by the raising code, never built
  // at run time; they must outlive the error (string literals).
  static StateError schema_too_new(std::int64_t found, std::int64_t supported) {
    return StateError(Kind::SchemaTooNew, SchemaVersions{found, supported});
  }
  static StateError key_store_unreachable(std::string description) {
    return StateError(Kind::KeyStoreUnreachable, std::move(description));
  }
  static StateError foreign_database(std::string_view fixed_reason) {
    return StateError(Kind::ForeignDatabase, fixed_reason);
  }
  static StateError permissions_too_open(std::string_view fixed_file_name) {
    return StateError(Kind::PermissionsTooOpen, fixed_file_name);
  }
  static StateError io(IoError error) { return StateError(Kind::Io, std::move(error)); }
  static StateError io_errno(int err) { return io(IoError::from_errno(err)); }
  static StateError io_other(std::string text) { return io(IoError::other(std::move(text))); }
  static StateError database(SqliteError error) { return StateError(Kind::Database, std::move(error)); }

  Kind kind() const noexcept { return kind_; }

  // The details; each is present only on its own variant.
  const SchemaVersions* schema_versions() const noexcept { return std::get_if<SchemaVersions>(&detail_); }
  // The owned text of KeyStoreUnreachable.
  const std::string* owned_text() const noexcept { return std::get_if<std::string>(&detail_); }
  // The fixed text of ForeignDatabase and PermissionsTooOpen.
  const std::string_view* fixed_text() const noexcept { return std::get_if<std::string_view>(&detail_); }
  const IoError* io_error() const noexcept { return std::get_if<IoError>(&detail_); }
  const SqliteError* sqlite_error() const noexcept { return std::get_if<SqliteError>(&detail_); }

  // The message for the person at the keyboard: the only rendering of the error.
  std::string message() const;

  friend bool operator==(const StateError&, const StateError&) = default;

 private:
  using Detail = std::variant<std::monostate, SchemaVersions, std::string, std::string_view, IoError, SqliteError>;
  explicit StateError(Kind kind, Detail detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  Detail detail_;
};

// The engine's own I/O texts.
inline constexpr std::string_view mutex_poisoned_text = "state.db mutex poisoned";
inline constexpr std::string_view blocking_task_failed_text = "blocking task failed";
inline constexpr std::string_view value_exceeds_integer_text = "value exceeds INTEGER";

// The fixed reasons of ForeignDatabase.
inline constexpr std::string_view not_regular_file_reason = "it is not a regular file";
inline constexpr std::string_view not_sqlite_reason = "it is not an SQLite database";
inline constexpr std::string_view no_schema_reason = "a database without the quillmar schema";

}  // namespace weftline_core::error
