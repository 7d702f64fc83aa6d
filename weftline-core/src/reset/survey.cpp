#include "reset/survey.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "weftline_core/detail/fs_util.hpp"
#include "reset/paths.hpp"
#include "detail/text_util.hpp"
#include "weftline_core/db/state_db.hpp"
#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_core/transfer/fsops.hpp"

namespace weftline_core::reset::detail {

namespace fs = std::filesystem;
using error::StateError;
using keystore::KeyEntry;

namespace {

constexpr std::array<char, 16> kSqliteHeader = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

struct OpenedStore {
  std::shared_ptr<keystore::KeyStore> store;
  StoreKind kind;
};

Refusal unreachable_refusal(const StateError& e) {
  Refusal r{Refusal::Kind::KeyStoreUnreachable, {}, {}, {}, EntryState::Missing};
  r.detail = e.kind() == StateError::Kind::KeyStoreUnreachable ? *e.owned_text() : e.message();
  return r;
}

std::expected<OpenedStore, ResetError> open_store(const ResetOptions& options) {
  const StoreKind kind = store_kind_of(options);
  if (kind == StoreKind::Host) return OpenedStore{options.host_key_store, kind};
  if (kind == StoreKind::File) {
    return OpenedStore{std::make_shared<keystore::FileKeyStore>(options.state_dir / keystore::kKeyFileName), kind};
  }
  const keystore::os::CredentialStoreMaker maker =
      options.os_store_backend ? options.os_store_backend : keystore::os::CredentialStoreMaker(keystore::os::secret_service_store);
  auto probe = keystore::os::probe_os_store(maker, *options.clock, options.key_store_time_limit);
  switch (probe.outcome) {
    case keystore::os::Probe::Outcome::Store:
      return OpenedStore{std::move(probe.store), kind};
    case keystore::os::Probe::Outcome::NoAnswer: {
      Refusal r{Refusal::Kind::KeyStoreUnreachable, "no answer within the time limit", {}, {}, EntryState::Missing};
      return std::unexpected(ResetError::refused(std::move(r)));
    }
    case keystore::os::Probe::Outcome::NotStarted:
      return std::unexpected(ResetError::state(std::move(*probe.error)));
    case keystore::os::Probe::Outcome::Failed:
      break;
  }
  // A store that answered with a malformed identity was reached: resetting it is exactly what
  // such an entry needs, so the survey goes on and records the entry as malformed.
  if (probe.error->kind() == StateError::Kind::EntryMalformed) return OpenedStore{std::move(probe.store), kind};
  return std::unexpected(ResetError::refused(unreachable_refusal(*probe.error)));
}

std::expected<Entry, ResetError> read_entry(keystore::KeyStore& store, KeyEntry which) {
  auto r = store.read(which);
  if (r) {
    if (!*r) return Entry{EntryState::Missing, std::nullopt};
    return Entry{EntryState::Present, std::move(*r)};
  }
  switch (r.error().kind()) {
    case StateError::Kind::EntryMalformed:
      return Entry{EntryState::Malformed, std::nullopt};
    case StateError::Kind::PermissionsTooOpen:
      return Entry{EntryState::NotReadable, std::nullopt};
    default:
      return std::unexpected(ResetError::refused(unreachable_refusal(r.error())));
  }
}

bool is_damage(const StateError& e) {
  switch (e.kind()) {
    case StateError::Kind::ForeignDatabase:
    case StateError::Kind::Damaged:
    case StateError::Kind::AuthenticationFailed:
      return true;
    case StateError::Kind::Database: {
      const auto code = e.sqlite_error()->primary_code();
      return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
    }
    default:
      return false;
  }
}

template <typename T>
std::expected<T, StateError> db_result(db::sqlite::Result<T> r) {
  if (!r) return std::unexpected(StateError::database(std::move(r.error())));
  return std::move(*r);
}

std::expected<std::int64_t, StateError> query_int(db::sqlite::Connection& c, std::string_view sql) {
  auto st = db_result(c.prepare(sql));
  if (!st) return std::unexpected(st.error());
  if (auto row = st->step_row(); !row) return std::unexpected(StateError::database(std::move(row.error())));
  return db_result(st->column_int(0));
}

std::expected<DbScan, StateError> read_scan(db::sqlite::Connection& c) {
  DbScan scan;
  {
    auto st = db_result(c.prepare("SELECT value FROM meta WHERE key = 'display_name' AND typeof(value) = 'text'"));
    if (!st) return std::unexpected(st.error());
    auto has = db_result(st->step());
    if (!has) return std::unexpected(has.error());
    if (*has) {
      auto text = db_result(st->column_text(0));
      if (!text) return std::unexpected(text.error());
      scan.display_name = std::move(*text);
    }
  }
  {
    auto st = db_result(c.prepare("SELECT value FROM meta WHERE key = 'state_key_check' AND typeof(value) = 'blob'"));
    if (!st) return std::unexpected(st.error());
    auto has = db_result(st->step());
    if (!has) return std::unexpected(has.error());
    if (*has) {
      auto blob = db_result(st->column_blob(0));
      if (!blob) return std::unexpected(blob.error());
      scan.key_check_value = std::move(*blob);
    }
  }
  {
    auto st = db_result(c.prepare("SELECT display_name, alias, status FROM peers ORDER BY paired_at, peer_id"));
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto has = db_result(st->step());
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto name = db_result(st->column_text(0));
      auto alias = db_result(st->column_opt_text(1));
      auto status = db_result(st->column_text(2));
      if (!name || !alias || !status) return std::unexpected(StateError::database(db::sqlite::own_error("bad peer row")));
      scan.peers.push_back({std::move(*name), std::move(*status), std::move(*alias)});
    }
  }
  for (std::string_view sql : {"SELECT count(*) FROM incoming_transfers\n         WHERE state NOT IN ('completed', "
                               "'cancelled', 'failed')",
                               "SELECT count(*) FROM outgoing_transfers\n         WHERE state NOT IN ('completed', "
                               "'cancelled', 'failed')"}) {
    auto n = query_int(c, sql);
    if (!n) return std::unexpected(n.error());
    const auto add = static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
    scan.unfinished_transfers = add > std::numeric_limits<std::uint64_t>::max() - scan.unfinished_transfers
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : scan.unfinished_transfers + add;
  }
  {
    auto st = db_result(c.prepare("SELECT destination_dir, part_path FROM incoming_transfers ORDER BY rowid"));
    if (!st) return std::unexpected(st.error());
    const auto add_dir = [&](fs::path dir) {
      if (dir.empty()) return;
      for (const auto& known : scan.transfer_dirs) {
        if (same_path(known, dir)) return;
      }
      scan.transfer_dirs.push_back(std::move(dir));
    };
    for (;;) {
      auto has = db_result(st->step());
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto destination = db_result(st->column_opt_text(0));
      auto part = db_result(st->column_opt_text(1));
      if (!destination || !part) return std::unexpected(StateError::database(db::sqlite::own_error("bad transfer row")));
      if (*destination && !(*destination)->empty()) add_dir(fs::path(**destination));
      if (*part && !(*part)->empty()) add_dir(fs::path(**part).parent_path());
    }
  }
  return scan;
}

// The partial-file names among the regular files of one folder; a folder that is a link, or
// cannot be read, gives nothing.
std::vector<fs::path> partial_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : list_folder(folder, true)) {
    if (!S_ISREG(entry.mode)) continue;
    if (!::weftline_core::detail::is_valid_utf8(entry.name)) continue;
    if (transfer::fsops::parse_temp_name(entry.name)) out.push_back(folder / entry.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool exists_not_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

StoreKind store_kind_of(const ResetOptions& options) {
  if (options.host_key_store) return StoreKind::Host;
  return options.use_key_file ? StoreKind::File : StoreKind::Os;
}

ResetConfirmation confirmation_of(const ResetOptions& options) {
  const StoreKind kind = store_kind_of(options);
  return ResetConfirmation{options.state_dir, options.keep_identity, kind == StoreKind::Os && options.os_store_named,
                           options.empty_transfer_folders, kind};
}

std::expected<Survey, ResetError> survey(const ResetOptions& options) {
  Survey s;
  struct stat st {};
  s.key_file_present = ::lstat((options.state_dir / keystore::kKeyFileName).c_str(), &st) == 0;
  auto opened = open_store(options);
  if (!opened) return std::unexpected(std::move(opened.error()));
  s.kind = opened->kind;
  s.os_selected = s.kind == StoreKind::Os;
  s.store = std::make_shared<keystore::GuardedKeyStore>(std::move(opened->store), options.key_store_time_limit,
                                                        options.clock);
  auto identity = read_entry(*s.store, KeyEntry::Identity);
  if (!identity) return std::unexpected(std::move(identity.error()));
  s.identity = std::move(*identity);
  auto state_key = read_entry(*s.store, KeyEntry::StateKey);
  if (!state_key) return std::unexpected(std::move(state_key.error()));
  s.state_key = std::move(*state_key);

  auto classified = classify_db(options.state_dir);
  if (!classified) return std::unexpected(ResetError::state(std::move(classified.error())));
  s.db = classified->state;
  s.foreign_reason = classified->foreign_reason;
  s.scan = scan_for(s.db, options.state_dir);

  if (s.db == DbState::Foreign) {
    s.refusal = Refusal{Refusal::Kind::ForeignDatabase, {}, options.state_dir / db::db_file_name, s.foreign_reason,
                        EntryState::Missing};
  } else if (options.keep_identity && s.identity.state != EntryState::Present) {
    s.refusal = Refusal{Refusal::Kind::IdentityNotUsable, {}, {}, {}, s.identity.state};
  } else if (!s.os_selected || options.os_store_named || options.empty_transfer_folders) {
    // The user named what to erase.
  } else if (s.key_file_present) {
    s.refusal = Refusal{Refusal::Kind::KeyFileNextToOsStore, {}, {}, {}, EntryState::Missing};
  } else if (s.db == DbState::Missing &&
             !(s.identity.state == EntryState::Missing && s.state_key.state == EntryState::Missing)) {
    s.refusal = Refusal{Refusal::Kind::OsEntriesWithoutState, {}, {}, {}, EntryState::Missing};
  }
  return s;
}

bool has_sqlite_header(const fs::path& path) {
  auto fd = ::weftline_core::detail::open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return false;
  std::array<std::uint8_t, 16> head{};
  auto got = ::weftline_core::detail::read_full(fd->get(), head);
  return got && *got == head.size() && std::equal(head.begin(), head.end(), kSqliteHeader.begin(),
                                                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

std::expected<Classified, StateError> classify_db(const fs::path& state_dir) {
  const auto path = state_dir / db::db_file_name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Classified{DbState::Missing, {}};
    return std::unexpected(StateError::io_errno(errno));
  }
  if (!S_ISREG(st.st_mode)) return Classified{DbState::Foreign, error::not_regular_file_reason};
  if (static_cast<std::uintmax_t>(st.st_size) < db::min_db_size) return Classified{DbState::Torn, {}};
  if (!has_sqlite_header(path)) return Classified{DbState::Foreign, error::not_sqlite_reason};

  auto looked = [&]() -> std::expected<Classified, StateError> {
    auto c = open_read_only(path);
    if (!c) return std::unexpected(c.error());
    auto tables = query_int(*c, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
    if (!tables) return std::unexpected(tables.error());
    if (*tables == 0) return Classified{DbState::Torn, {}};
    auto meta = query_int(*c, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta')");
    if (!meta) return std::unexpected(meta.error());
    if (*meta == 0) return Classified{DbState::Foreign, error::no_schema_reason};
    auto version = query_int(*c, "PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    return Classified{*version >= 4 ? DbState::Newer : DbState::Valid, {}};
  }();
  if (looked) return looked;
  if (is_damage(looked.error())) return Classified{DbState::Damaged, {}};
  return std::unexpected(
      StateError::io_other("state.db could not be read (an I/O or locking error), so it was not classified"));
}

std::string sqlite_uri_of(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char ch : path.native()) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
    if (plain) {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  return uri + "?immutable=1";
}

std::expected<db::sqlite::Connection, StateError> open_read_only(const fs::path& db_path) {
  auto with = [&](const char* suffix) { return fs::path(db_path.native() + suffix); };
  struct stat st {};
  const bool wal_files = ::lstat(with("-wal").c_str(), &st) == 0 || ::lstat(with("-shm").c_str(), &st) == 0;
  db::sqlite::Result<db::sqlite::Connection> c = std::unexpected(db::sqlite::own_error("not opened"));
  if (!wal_files) {
    // Immutable: SQLite takes no lock and creates no file beside the database.
    c = db::sqlite::Connection::open(sqlite_uri_of(db_path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  }
  if (!c) c = db::sqlite::Connection::open(db_path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!c) return std::unexpected(StateError::database(std::move(c.error())));
  if (auto q = c->execute_batch("PRAGMA query_only = ON;"); !q) return std::unexpected(StateError::database(std::move(q.error())));
  return std::move(*c);
}

std::optional<DbScan> scan_db(const fs::path& state_dir) {
  auto c = open_read_only(state_dir / db::db_file_name);
  if (!c) return std::nullopt;
  auto scan = read_scan(*c);
  if (!scan) return std::nullopt;
  return std::move(*scan);
}

std::optional<DbScan> scan_for(DbState state, const fs::path& state_dir) {
  switch (state) {
    case DbState::Valid:
    case DbState::Newer:
      return scan_db(state_dir);
    case DbState::Missing:
    case DbState::Torn:
      return DbScan{};
    default:
      return std::nullopt;
  }
}

RemovalPlan plan_removal(const fs::path& state_dir, bool empty_transfer_folders, bool os_selected,
                         const std::optional<DbScan>& scan) {
  RemovalPlan plan;
  const auto add_if_there = [](std::vector<fs::path>& list, fs::path p) {
    if (exists_not_dir(p)) list.push_back(std::move(p));
  };
  if (os_selected) {
    add_if_there(plan.key_files, state_dir / keystore::kKeyFileName);
    add_if_there(plan.key_files, state_dir / keystore::kKeyFileTempName);
  } else {
    add_if_there(plan.leftovers, state_dir / keystore::kKeyFileTempName);
  }

  std::vector<fs::path> backups;
  for (const auto& entry : list_folder(state_dir, false)) {
    const std::string name = ::weftline_core::detail::lossy_utf8(entry.name);
    if (!name.starts_with(db::backup_prefix)) continue;
    if (S_ISREG(entry.mode) || S_ISLNK(entry.mode)) backups.push_back(state_dir / entry.name);
  }
  std::sort(backups.begin(), backups.end());
  plan.leftovers.insert(plan.leftovers.end(), backups.begin(), backups.end());

  for (const char* name : {"state.db.creating", "state.db.creating-wal", "state.db.creating-shm"}) {
    add_if_there(plan.leftovers, state_dir / name);
  }
  struct stat st {};
  if (::lstat((state_dir / db::db_file_name).c_str(), &st) == 0) plan.database.push_back(state_dir / db::db_file_name);
  add_if_there(plan.database_companions, state_dir / "state.db-wal");
  add_if_there(plan.database_companions, state_dir / "state.db-shm");

  if (empty_transfer_folders) {
    for (const char* folder : {"incoming", "outgoing"}) {
      std::vector<fs::path> entries;
      for (const auto& entry : list_folder(state_dir / folder, true)) entries.push_back(state_dir / folder / entry.name);
      std::sort(entries.begin(), entries.end());
      plan.folder_contents.insert(plan.folder_contents.end(), entries.begin(), entries.end());
    }
    return plan;
  }

  std::vector<fs::path> folders = {state_dir / "incoming"};
  if (scan) {
    for (const auto& dir : scan->transfer_dirs) {
      if (std::none_of(folders.begin(), folders.end(), [&](const fs::path& f) { return same_path(f, dir); })) {
        folders.push_back(dir);
      }
    }
  } else {
    plan.only_default_incoming_searched = true;
  }
  for (const auto& folder : folders) {
    for (auto& file : partial_files_in(folder)) {
      if (std::none_of(plan.part_files.begin(), plan.part_files.end(), [&](const fs::path& p) { return same_path(p, file); })) {
        plan.part_files.push_back(std::move(file));
      }
    }
  }
  return plan;
}

}  // namespace weftline_core::reset::detail
