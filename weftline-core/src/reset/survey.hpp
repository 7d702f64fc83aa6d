// What the device reset looks at before it changes anything, shared by the preview and the
// run: the key store and its entries, state.db's condition and contents, and the removal plan.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "weftline_core/db/sqlite.hpp"
#include "weftline_core/keystore/guarded_key_store.hpp"
#include "weftline_core/reset/reset.hpp"

namespace weftline_core::reset::detail {

struct DbScan {
  std::vector<PeerSummary> peers;
  std::vector<std::filesystem::path> transfer_dirs;
  std::optional<std::string> display_name;
  std::optional<std::vector<std::uint8_t>> key_check_value;
  std::uint64_t unfinished_transfers = 0;
};

struct RemovalPlan {
  std::vector<std::filesystem::path> key_files;
  std::vector<std::filesystem::path> leftovers;
  std::vector<std::filesystem::path> part_files;
  std::vector<std::filesystem::path> database;
  std::vector<std::filesystem::path> database_companions;
  std::vector<std::filesystem::path> folder_contents;
  bool only_default_incoming_searched = false;

  bool empty() const {
    return key_files.empty() && leftovers.empty() && part_files.empty() && database.empty() &&
           database_companions.empty() && folder_contents.empty();
  }
};

struct Entry {
  EntryState state = EntryState::Missing;
  std::optional<keystore::Key32> value;
};

struct Survey {
  std::shared_ptr<keystore::GuardedKeyStore> store;
  StoreKind kind = StoreKind::Os;
  bool os_selected = false;
  bool key_file_present = false;
  Entry identity;
  Entry state_key;
  DbState db = DbState::Missing;
  std::string_view foreign_reason;
  std::optional<DbScan> scan;
  std::optional<Refusal> refusal;
};

StoreKind store_kind_of(const ResetOptions& options);
// The confirmation that `options` stand for.
ResetConfirmation confirmation_of(const ResetOptions& options);

std::expected<Survey, ResetError> survey(const ResetOptions& options);

struct Classified {
  DbState state;
  std::string_view foreign_reason;
};
std::expected<Classified, error::StateError> classify_db(const std::filesystem::path& state_dir);

// "file:" URI of a path: unreserved bytes as they are, every other byte (a backslash too)
// percent-encoded.
std::string sqlite_uri_of(const std::filesystem::path& path);
std::expected<db::sqlite::Connection, error::StateError> open_read_only(const std::filesystem::path& db_path);
// The scan of a database classified valid or newer, a blank one for missing or torn, none for
// one that cannot be read.
std::optional<DbScan> scan_for(DbState state, const std::filesystem::path& state_dir);
std::optional<DbScan> scan_db(const std::filesystem::path& state_dir);
bool has_sqlite_header(const std::filesystem::path& path);

RemovalPlan plan_removal(const std::filesystem::path& state_dir, bool empty_transfer_folders, bool os_selected,
                         const std::optional<DbScan>& scan);

}  // namespace weftline_core::reset::detail
