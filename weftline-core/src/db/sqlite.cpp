#include "weftline_core/db/sqlite.hpp"

#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

namespace weftline_core::db::sqlite {

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

SqliteError error_from(sqlite3* db, int rc) {
  // The primary code returned by the call may be more precise than the connection's last one
  // (a step answers with it directly); the connection's text describes it.
  const int code = (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff))
                       ? sqlite3_extended_errcode(db)
                       : rc;
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return SqliteError{code, text != nullptr ? text : sqlite3_errstr(rc)};
}

}  // namespace

// ---- Statement -------------------------------------------------------------

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

SqliteError Statement::error_of(int rc) const { return error_from(db_, rc); }

SqliteError Statement::type_error(int column, std::string_view wanted) const {
  return own_error(fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                               type_name(sqlite3_column_type(stmt_, column)), column,
                               sqlite3_column_name(stmt_, column), wanted));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error_of(rc));
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_of(rc));
  return {};
}

Result<void> Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A null pointer would bind NULL; an empty blob stays an empty blob.
  static const std::uint8_t empty = 0;
  const void* p = blob.empty() ? &empty : blob.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, p, blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error_of(rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error_of(rc));
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(rc));
}

Result<void> Statement::step_row() {
  auto r = step();
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(own_error(std::string(no_rows_text)));
  return {};
}

Result<std::int64_t> Statement::execute() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  return sqlite3_changes64(db_);
}

void Statement::reset() noexcept {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Type Statement::column_type(int column) const noexcept {
  return static_cast<Type>(sqlite3_column_type(stmt_, column));
}

Result<std::int64_t> Statement::column_int(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::unexpected(type_error(column, "Integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Statement::column_opt_int(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto v = column_int(column);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

Result<std::string> Statement::column_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(type_error(column, "Text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  std::string_view text(p != nullptr ? p : "", p != nullptr ? n : 0);
  if (!valid_utf8(text)) {
    return std::unexpected(own_error(fmt::format("Invalid UTF-8 text at index: {}", column)));
  }
  return std::string(text);
}

Result<std::optional<std::string>> Statement::column_opt_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  auto v = column_text(column);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

std::span<const std::uint8_t> Statement::column_blob_view(int column) const noexcept {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  if (p == nullptr) return {};
  return {p, n};
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return std::unexpected(type_error(column, "Blob"));
  auto v = column_blob_view(column);
  return std::vector<std::uint8_t>(v.begin(), v.end());
}

Result<std::optional<std::vector<std::uint8_t>>> Statement::column_opt_blob(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::vector<std::uint8_t>>{};
  auto v = column_blob(column);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*v));
}

// ---- CachedStatement -------------------------------------------------------

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owner_(other.owner_), sql_(std::move(other.sql_)), stmt_(std::move(other.stmt_)) {
  other.owner_ = nullptr;
}

CachedStatement::~CachedStatement() {
  if (owner_ != nullptr && stmt_.handle() != nullptr) owner_->give_back(std::move(sql_), std::move(stmt_));
}

// ---- Connection ------------------------------------------------------------

int OpenFlags::read_write_create() noexcept {
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}
int OpenFlags::read_only() noexcept { return SQLITE_OPEN_READONLY; }
int OpenFlags::read_only_no_mutex() noexcept { return SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX; }

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto err = error_from(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::~Connection() {
  clear_cache();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_),
      cache_capacity_(other.cache_capacity_),
      cache_(std::move(other.cache_)),
      index_(std::move(other.index_)) {
  other.db_ = nullptr;
  other.cache_.clear();
  other.index_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    clear_cache();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    cache_capacity_ = other.cache_capacity_;
    cache_ = std::move(other.cache_);
    index_ = std::move(other.index_);
    other.db_ = nullptr;
    other.cache_.clear();
    other.index_.clear();
  }
  return *this;
}

SqliteError Connection::error_of(int rc) const { return error_from(db_, rc); }

Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated text.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqliteError err{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(std::move(err));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(SqliteError{SQLITE_TOOBIG, "statement too long"});
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(rc));
  }
  if (stmt == nullptr) return std::unexpected(own_error("empty statement"));
  return Statement(db_, stmt);
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (auto it = index_.find(sql); it != index_.end()) {
    auto node = it->second;
    index_.erase(it);
    CachedStatement lease(this, std::move(node->first), std::move(node->second));
    cache_.erase(node);
    return lease;
  }
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return CachedStatement(this, std::string(sql), std::move(*stmt));
}

void Connection::give_back(std::string sql, Statement stmt) noexcept {
  stmt.reset();
  if (cache_capacity_ == 0 || db_ == nullptr || stmt.db_ != db_ || index_.contains(sql)) return;
  cache_.emplace_front(std::move(sql), std::move(stmt));
  index_.emplace(cache_.front().first, cache_.begin());
  while (cache_.size() > cache_capacity_) {
    index_.erase(cache_.back().first);
    cache_.pop_back();
  }
}

void Connection::set_cache_capacity(std::size_t capacity) {
  cache_capacity_ = capacity;
  while (cache_.size() > cache_capacity_) {
    index_.erase(cache_.back().first);
    cache_.pop_back();
  }
}

void Connection::clear_cache() noexcept {
  index_.clear();
  cache_.clear();
}

bool Connection::is_autocommit() const noexcept { return sqlite3_get_autocommit(db_) != 0; }

void Connection::release_memory() noexcept {
  if (db_) (void)sqlite3_db_release_memory(db_);
}

std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

Result<void> Connection::close() {
  clear_cache();
  if (db_ == nullptr) return {};
  sqlite3* db = std::exchange(db_, nullptr);
  const int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    auto err = error_from(db, rc);
    // Leased statements or backups may still hold it: let SQLite finish it when they go.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  return {};
}

// ---- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection) {
  auto r = connection.execute_batch("BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Transaction(connection);
}

Result<void> Transaction::commit() {
  Connection* c = std::exchange(conn_, nullptr);
  if (c == nullptr) return std::unexpected(own_error("transaction already finished"));
  auto r = c->execute_batch("COMMIT");
  if (!r && !c->is_autocommit()) (void)c->execute_batch("ROLLBACK");
  return r;
}

void Transaction::rollback() noexcept {
  Connection* c = std::exchange(conn_, nullptr);
  if (c != nullptr && c->is_open() && !c->is_autocommit()) (void)c->execute_batch("ROLLBACK");
}

}  // namespace weftline_core::db::sqlite
