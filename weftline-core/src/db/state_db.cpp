#include "weftline_core/db/state_db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "try.hpp"
#include "weftline_core/db/schema.hpp"
#include "weftline_core/detail/rename.hpp"
#include "weftline_crypto/column.hpp"

namespace weftline_core::db {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::OpenFlags;
using sqlite::Transaction;

namespace {

constexpr std::string_view check_text = state_key_check_text;

constexpr std::array<char, 16> sqlite_header = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

StateError last_errno() { return StateError::io_errno(errno); }

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

// One row, one integer column.
StateResult<std::int64_t> query_int(Connection& c, std::string_view sql) {
  WL_SQL_LET(st, c.prepare(sql));
  WL_SQL(st.step_row());
  WL_SQL_LET(v, st.column_int(0));
  return v;
}

StateResult<Connection> open_connection(const fs::path& path, int flags) {
  auto c = Connection::open(path.string(), flags);
  if (!c) return std::unexpected(db_error(c.error()));
  return std::move(*c);
}

// The journal-mode query answered "wal", then the settings batch.
StateResult<void> apply_settings(Connection& c) {
  {
    WL_SQL_LET(st, c.prepare("PRAGMA journal_mode = WAL"));
    WL_SQL(st.step_row());
    WL_SQL_LET(mode, st.column_text(0));
    if (sqlite3_stricmp(mode.c_str(), "wal") != 0) return std::unexpected(StateError::io_other("WAL mode unavailable"));
  }
  WL_SQL(c.execute_batch(schema::connection_pragmas));
  return {};
}

// lstat-free lookup that follows links; nothing when the path does not exist.
StateResult<std::optional<struct stat>> lookup(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>{};
    return std::unexpected(last_errno());
  }
  return std::optional<struct stat>(st);
}

// A read-only look into a database. A read-only connection to a WAL database leaves the -wal
// and -shm files it had to create behind; those it created are removed again when the log is
// empty, so looking changes nothing on disk.
template <typename F>
auto inspect(const fs::path& path, int flags, F&& look) -> decltype(look(std::declval<Connection&>())) {
  const auto wal = with_suffix(path, "-wal");
  const auto shm = with_suffix(path, "-shm");
  const bool had_wal = ::access(wal.c_str(), F_OK) == 0;
  const bool had_shm = ::access(shm.c_str(), F_OK) == 0;
  auto result = [&]() -> decltype(look(std::declval<Connection&>())) {
    auto c = open_connection(path, flags);
    if (!c) return std::unexpected(c.error());
    return look(*c);
  }();
  struct stat st {};
  if (!had_wal && ::stat(wal.c_str(), &st) == 0 && st.st_size == 0) {
    ::unlink(wal.c_str());
    if (!had_shm) ::unlink(shm.c_str());
  }
  return result;
}

bool is_large_regular_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) >= min_db_size;
}

StateResult<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_errno());
  }
  return {};
}

StateResult<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (const int e = detail::rename_no_replace(from, to); e != 0) return std::unexpected(StateError::io_errno(e));
  return {};
}

// Copies the live database into `dest` with the online backup interface, 100 pages a step.
StateResult<void> backup_into(Connection& source, const fs::path& dest) {
  auto target = open_connection(dest, OpenFlags::read_write_create());
  if (!target) return std::unexpected(target.error());
  sqlite3_backup* b = sqlite3_backup_init(target->handle(), "main", source.handle(), "main");
  if (b == nullptr) return std::unexpected(db_error(target->error_of(sqlite3_errcode(target->handle()))));
  int rc = SQLITE_OK;
  do {
    rc = sqlite3_backup_step(b, 100);
  } while (rc == SQLITE_OK);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return std::unexpected(db_error(error::SqliteError{rc, sqlite3_errstr(rc)}));
  if (auto r = target->close(); !r) return std::unexpected(db_error(r.error()));
  return {};
}

// Every other backup copy (and left-over .tmp copy) in the directory goes.
StateResult<void> prune_backups(const fs::path& dir, const fs::path& keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(StateError::io(error::IoError{ec, {}}));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.size() >= backup_prefix.size() && name.starts_with(backup_prefix) && it->path() != keep) {
      if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) return std::unexpected(last_errno());
    }
  }
  if (ec) return std::unexpected(StateError::io(error::IoError{ec, {}}));
  return {};
}

}  // namespace

// ---- files ----------------------------------------------------------------

StateResult<void> remove_db_files(const fs::path& path) {
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    const auto p = with_suffix(path, suffix);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_errno());
  }
  return {};
}

StateResult<void> sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_errno());
  auto r = fsync_fd(fd);
  ::close(fd);
  return r;
}

StateResult<void> sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_errno());
  auto r = fsync_fd(fd);
  ::close(fd);
  return r;
}

// ---- helper queries -------------------------------------------------------

StateResult<void> set_user_version(Connection& c, std::int64_t version) {
  if (auto r = c.execute_batch(fmt::format("PRAGMA user_version={}", version)); !r) {
    return std::unexpected(db_error(r.error()));
  }
  return {};
}

StateResult<std::int64_t> read_user_version(Connection& c) { return query_int(c, "PRAGMA user_version"); }

StateResult<bool> table_exists(Connection& c, std::string_view name) {
  WL_SQL_LET(st, c.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)"));
  WL_SQL(st.bind(1, name));
  WL_SQL(st.step_row());
  WL_SQL_LET(v, st.column_int(0));
  return v != 0;
}

StateResult<bool> meta_table_exists(Connection& c) {
  auto v = query_int(c, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta')");
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

StateResult<bool> has_own_discovery_secret(Connection& c) {
  auto v = query_int(c, "SELECT EXISTS(SELECT 1 FROM meta WHERE key = 'discovery_secret_enc')");
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

StateResult<void> checkpoint_truncate(Connection& c) {
  WL_SQL_LET(st, c.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  WL_SQL(st.step_row());
  return {};
}

// ---- recognising a state ---------------------------------------------------

StateResult<bool> state_present(Connection& c) {
  auto meta = table_exists(c, "meta");
  if (!meta) return std::unexpected(meta.error());
  if (!*meta) return false;
  auto check = query_int(c, "SELECT EXISTS(SELECT 1 FROM meta WHERE key = 'state_key_check')");
  if (!check) return std::unexpected(check.error());
  if (*check != 0) return true;
  // The table names are fixed texts of ours, never caller input.
  for (std::string_view table : {"peers", "relays"}) {
    auto exists = table_exists(c, table);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) continue;
    auto rows = query_int(c, fmt::format("SELECT EXISTS(SELECT 1 FROM {})", table));
    if (!rows) return std::unexpected(rows.error());
    if (*rows != 0) return true;
  }
  return has_own_discovery_secret(c);
}

StateResult<bool> has_valid_state(const fs::path& dir) {
  const auto path = dir / db_file_name;
  auto found = lookup(path);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  if (!S_ISREG((*found)->st_mode)) return std::unexpected(StateError::foreign_database(error::not_regular_file_reason));
  if (static_cast<std::uintmax_t>((*found)->st_size) < min_db_size) {
    // A main file that was never checkpointed may be shorter than a page while its write-ahead
    // log holds committed transactions: that is a damaged state, not an absent one, and must
    // not be replaced by a new database (and new keys).
    auto wal = lookup(with_suffix(path, "-wal"));
    if (wal && *wal && S_ISREG((*wal)->st_mode) && (*wal)->st_size > 0) return std::unexpected(StateError::damaged());
    return false;
  }
  return inspect(path, OpenFlags::read_only(), [](Connection& c) { return state_present(c); });
}

StateError explain_not_a_database(const fs::path& dir, StateError error) {
  const auto* e = error.sqlite_error();
  if (error.kind() != StateError::Kind::Database || e == nullptr || e->primary_code() != SQLITE_NOTADB) return error;
  std::array<char, 16> head{};
  bool is_sqlite = false;
  const int fd = ::open((dir / db_file_name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    std::size_t got = 0;
    while (got < head.size()) {
      const auto n = ::read(fd, head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    is_sqlite = got == head.size() && head == sqlite_header;
    ::close(fd);
  }
  return is_sqlite ? StateError::damaged() : StateError::foreign_database(error::not_sqlite_reason);
}

// ---- StateDb ----------------------------------------------------------------

StateResult<std::int64_t> StateDb::user_version() { return read_user_version(conn_); }

StateResult<std::vector<std::uint8_t>> StateDb::seal(std::string_view table, std::string_view column,
                                                     std::string_view row_key,
                                                     std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, 24> nonce{};
  if (!weftline_protocol::secret::fill_random(nonce)) return std::unexpected(StateError::random_failure());
  auto sealed = weftline_crypto::column::seal_with_nonce(key_.bytes(), nonce, table, column, row_key, plaintext);
  if (!sealed) {
    return std::unexpected(sealed.error() == weftline_crypto::CryptoError::RandomUnavailable
                               ? StateError::random_failure()
                               : StateError::authentication_failed());
  }
  return std::move(*sealed);
}

std::optional<weftline_protocol::secret::SecretBytes> StateDb::open_sealed(std::string_view table,
                                                                           std::string_view column,
                                                                           std::string_view row_key,
                                                                           std::span<const std::uint8_t> sealed) const {
  auto plain = weftline_crypto::column::open(key_.bytes(), table, column, row_key, sealed);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

StateResult<void> StateDb::close() {
  auto memory = Connection::open(":memory:", OpenFlags::read_write_create());
  if (!memory) return std::unexpected(db_error(memory.error()));
  Connection file = std::exchange(conn_, std::move(*memory));
  if (auto r = file.close(); !r) return std::unexpected(db_error(r.error()));
  return {};
}

StateResult<void> StateDb::check_state_key() {
  auto st = conn_.prepare("SELECT value FROM meta WHERE key = 'state_key_check'");
  if (!st) return std::unexpected(db_error(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (*row) {
    if (st->column_type(0) != sqlite::Type::Blob) return std::unexpected(StateError::key_mismatch());
    auto plain = open_sealed("meta", "value", "state_key_check", st->column_blob_view(0));
    const bool ok = plain && std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()) == check_text;
    if (!ok) return std::unexpected(StateError::key_mismatch());
    return {};
  }
  *st = {};
  auto secrets = query_int(conn_,
                           "SELECT EXISTS(SELECT 1 FROM peers) OR EXISTS(SELECT 1 FROM relays)\n"
                           "                 OR EXISTS(SELECT 1 FROM meta WHERE key = 'discovery_secret_enc')");
  if (!secrets) return std::unexpected(secrets.error());
  if (*secrets != 0) return std::unexpected(StateError::key_mismatch());
  const auto text = std::span(reinterpret_cast<const std::uint8_t*>(check_text.data()), check_text.size());
  auto sealed = seal("meta", "value", "state_key_check", text);
  if (!sealed) return std::unexpected(sealed.error());
  auto ins = conn_.prepare("INSERT INTO meta(key, value) VALUES ('state_key_check', ?1)");
  if (!ins) return std::unexpected(db_error(ins.error()));
  if (auto r = ins->bind(1, std::span<const std::uint8_t>(*sealed)); !r) return std::unexpected(db_error(r.error()));
  if (auto r = ins->execute(); !r) return std::unexpected(db_error(r.error()));
  return {};
}

StateResult<void> StateDb::migrate(const fs::path& dir, bool just_created) {
  auto v = user_version();
  if (!v) return std::unexpected(v.error());
  if (*v >= schema::current_version) return {};

  if (!just_created && *v > 0) {
    const auto backup = dir / fmt::format("{}{}", backup_prefix, *v);
    const auto tmp = with_suffix(backup, ".tmp");
    ::unlink(tmp.c_str());
    auto copied = backup_into(conn_, tmp);
    if (copied) copied = sync_file(tmp);
    if (copied && ::rename(tmp.c_str(), backup.c_str()) != 0) copied = std::unexpected(last_errno());
    if (!copied) {
      ::unlink(tmp.c_str());
      return copied;
    }
    if (auto r = sync_dir(dir); !r) return r;
    if (auto r = prune_backups(dir, backup); !r) return r;
  }

  for (const auto& m : schema::migrations) {
    if (*v >= m.target) continue;
    auto tx = Transaction::begin(conn_);
    if (!tx) return std::unexpected(db_error(tx.error()));
    if (auto r = conn_.execute_batch(m.statements); !r) return std::unexpected(db_error(r.error()));
    if (auto r = set_user_version(conn_, m.target); !r) return r;
    if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  }
  return {};
}

StateResult<StateDb> StateDb::open(const fs::path& dir, StateKey&& passed_key) {
  // Taking the key over wipes the caller's holder now, whatever happens below.
  const StateKey key(std::move(passed_key));
  const auto path = dir / db_file_name;
  const auto creating = dir / creating_file_name;

  // 1. Leftovers of an interrupted creation.
  if (auto r = remove_db_files(creating); !r) return std::unexpected(r.error());

  // 2. Schema version first, before anything is changed. Only a regular file is opened here:
  //    anything else is reported by has_valid_state (and a FIFO would block the open).
  if (auto found = lookup(path); found && *found) {
    auto again = lookup(path);
    if (!again) return std::unexpected(again.error());
    if (*again && is_large_regular_file(**again)) {
      auto version = inspect(path, OpenFlags::read_only_no_mutex(), [](Connection& c) { return read_user_version(c); });
      if (!version) return std::unexpected(version.error());
      if (*version > schema::current_version) {
        return std::unexpected(StateError::schema_too_new(*version, schema::current_version));
      }
    }
  }

  // 3. Does it hold a state?
  auto valid = has_valid_state(dir);
  if (!valid) return std::unexpected(valid.error());

  if (!*valid) {
    // 4. Never replace somebody else's database.
    if (auto found = lookup(path); found && *found && is_large_regular_file(**found)) {
      auto foreign = inspect(path, OpenFlags::read_only_no_mutex(), [](Connection& c) -> StateResult<bool> {
        auto tables = query_int(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
        if (!tables) return std::unexpected(tables.error());
        auto meta = meta_table_exists(c);
        if (!meta) return std::unexpected(meta.error());
        return *tables > 0 && !*meta;
      });
      if (!foreign) return std::unexpected(foreign.error());
      if (*foreign) return std::unexpected(StateError::foreign_database(error::no_schema_reason));
    }

    // 5. Build a new database under the temporary name and move it into place when complete.
    if (auto r = remove_db_files(path); !r) return std::unexpected(r.error());
    if (auto r = remove_db_files(creating); !r) return std::unexpected(r.error());
    auto build = [&]() -> StateResult<void> {
      auto c = open_connection(creating, OpenFlags::read_write_create());
      if (!c) return std::unexpected(c.error());
      if (auto r = apply_settings(*c); !r) return r;
      {
        auto tx = Transaction::begin(*c);
        if (!tx) return std::unexpected(db_error(tx.error()));
        if (auto r = c->execute_batch(schema::schema_v3); !r) return std::unexpected(db_error(r.error()));
        if (auto r = set_user_version(*c, schema::current_version); !r) return r;
        if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
      }
      StateDb fresh(key.clone(), std::move(*c));
      if (auto r = fresh.migrate(dir, true); !r) return r;
      if (auto r = fresh.check_state_key(); !r) return r;
      if (auto r = checkpoint_truncate(fresh.conn_); !r) return r;
      if (auto r = fresh.conn_.close(); !r) return std::unexpected(db_error(r.error()));
      if (auto r = sync_file(creating); !r) return r;
      if (auto r = rename_noreplace(creating, path); !r) return r;
      return sync_dir(dir);
    };
    if (auto r = build(); !r) {
      (void)remove_db_files(creating);
      return std::unexpected(r.error());
    }
  }

  // 6. Open the database for use.
  auto c = open_connection(path, OpenFlags::read_write_create());
  if (!c) return std::unexpected(c.error());
  if (auto r = apply_settings(*c); !r) return std::unexpected(r.error());
  c->set_cache_capacity(statement_cache_capacity);
  StateDb db(key.clone(), std::move(*c));

  // 7., 8. Check the key, then migrate.
  if (auto r = db.check_state_key(); !r) return std::unexpected(r.error());
  if (auto r = db.migrate(dir, false); !r) return std::unexpected(r.error());
  return db;
}

}  // namespace weftline_core::db
