// The connection to state.db: recognising an existing database, building a new one under a
// temporary name, the connection settings, the state-key check, migrations after a backup copy,
// and sealing secret values before they are written. Everything here blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "weftline_core/db/sqlite.hpp"
#include "weftline_core/error/state_error.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::db {

using error::StateError;
using StateKey = weftline_protocol::secret::Secret<32>;

template <typename T>
using StateResult = std::expected<T, StateError>;

// File names in the state directory.
inline constexpr std::string_view db_file_name = "state.db";
inline constexpr std::string_view creating_file_name = "state.db.creating";
inline constexpr std::string_view backup_prefix = "state.db.bak-v";
// Below this size a state.db holds no database (SQLite's header alone is 100 bytes).
inline constexpr std::uintmax_t min_db_size = 100;
inline constexpr std::size_t statement_cache_capacity = 128;
// The plaintext sealed under the state key as meta 'state_key_check' (the device reset checks
// a key against it too).
inline constexpr std::string_view state_key_check_text = "weftline-statek";
static_assert(state_key_check_text.size() == 15);

class StateDb {
 public:
  // Opens state.db in the directory, creating, checking and migrating it as needed. The passed
  // key is wiped before the function returns, on every path.
  static StateResult<StateDb> open(const std::filesystem::path& dir, StateKey&& key);

  StateDb(StateDb&&) noexcept = default;
  StateDb& operator=(StateDb&&) noexcept = default;

  StateResult<std::int64_t> user_version();
  // Seals a value for one place of the database under the state key.
  StateResult<std::vector<std::uint8_t>> seal(std::string_view table, std::string_view column,
                                              std::string_view row_key, std::span<const std::uint8_t> plaintext);
  // Opens a sealed value of one place; nothing when it does not open.
  std::optional<weftline_protocol::secret::SecretBytes> open_sealed(std::string_view table, std::string_view column,
                                                                    std::string_view row_key,
                                                                    std::span<const std::uint8_t> sealed) const;
  // Closes the file connection; afterwards every query runs against an empty in-memory
  // database and fails.
  StateResult<void> close();

  // Steps of open, exposed for the device reset and for tests.
  StateResult<void> check_state_key();
  StateResult<void> migrate(const std::filesystem::path& dir, bool just_created);

  sqlite::Connection& connection() noexcept { return conn_; }
  const StateKey& state_key() const noexcept { return key_; }

 private:
  StateDb(StateKey key, sqlite::Connection conn) noexcept : key_(std::move(key)), conn_(std::move(conn)) {}

  StateKey key_;
  sqlite::Connection conn_;
};

// Whether state.db in the directory holds a state.
StateResult<bool> has_valid_state(const std::filesystem::path& dir);
// Whether an open connection's database holds anything that only a used state has.
StateResult<bool> state_present(sqlite::Connection& connection);

// Refines a failure to read state.db: SQLite's "file is not a database" becomes Damaged when
// the file begins with the SQLite header, else ForeignDatabase; every other error is unchanged.
StateError explain_not_a_database(const std::filesystem::path& dir, StateError error);

// Removes the file at the path and its -wal and -shm companions; absent files are no error.
StateResult<void> remove_db_files(const std::filesystem::path& path);
// Flushes a directory to stable storage.
StateResult<void> sync_dir(const std::filesystem::path& dir);
// Flushes a file to stable storage.
StateResult<void> sync_file(const std::filesystem::path& path);

// Helper queries, one statement each.
StateResult<void> set_user_version(sqlite::Connection& c, std::int64_t version);
StateResult<std::int64_t> read_user_version(sqlite::Connection& c);
StateResult<bool> table_exists(sqlite::Connection& c, std::string_view name);
StateResult<bool> meta_table_exists(sqlite::Connection& c);
StateResult<bool> has_own_discovery_secret(sqlite::Connection& c);
StateResult<void> checkpoint_truncate(sqlite::Connection& c);

// A SQLite error as a StateError.
inline StateError db_error(error::SqliteError e) { return StateError::database(std::move(e)); }

}  // namespace weftline_core::db
