// A thin RAII layer over SQLite: a connection with a prepared-statement cache, statements
// that bind parameters by position, and a transaction that rolls back when it is destroyed
// unfinished. Errors are SqliteError values; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "weftline_core/error/state_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace weftline_core::db::sqlite {

using error::SqliteError;

template <typename T>
using Result = std::expected<T, SqliteError>;

// The storage class of a column value.
enum class Type : std::uint8_t { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

class Connection;

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::span<const std::uint8_t> blob);
  Result<void> bind_null(int index);
  template <typename T>
  Result<void> bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the first row; a statement that returns no row is an error.
  Result<void> step_row();
  // Steps to the end; the number of rows changed by the statement.
  Result<std::int64_t> execute();
  // Resets the statement and clears its bindings, ready for the next use.
  void reset() noexcept;

  // Column readers of the current row. The typed readers fail on a value of another storage
  // class (and, for text, on text that is not valid UTF-8); the optional ones accept NULL.
  Type column_type(int column) const noexcept;
  Result<std::int64_t> column_int(int column) const;
  Result<std::optional<std::int64_t>> column_opt_int(int column) const;
  Result<std::string> column_text(int column) const;
  Result<std::optional<std::string>> column_opt_text(int column) const;
  Result<std::vector<std::uint8_t>> column_blob(int column) const;
  Result<std::optional<std::vector<std::uint8_t>>> column_opt_blob(int column) const;
  // The blob bytes in place, valid until the next step or reset.
  std::span<const std::uint8_t> column_blob_view(int column) const noexcept;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  SqliteError error_of(int rc) const;
  SqliteError type_error(int column, std::string_view wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement borrowed from the connection's cache; it goes back (reset, bindings cleared)
// when the lease ends. A statement in use is out of the cache, so the same text may be
// prepared again while it is leased.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();
  Statement* operator->() noexcept { return &stmt_; }
  Statement& operator*() noexcept { return stmt_; }

 private:
  friend class Connection;
  CachedStatement(Connection* owner, std::string sql, Statement stmt) noexcept
      : owner_(owner), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
  Connection* owner_;
  std::string sql_;
  Statement stmt_;
};

// SQLite's open flags as used here.
struct OpenFlags {
  // Read-write, create, URI names, no mutex.
  static int read_write_create() noexcept;
  // Read-only alone.
  static int read_only() noexcept;
  // Read-only and no mutex.
  static int read_only_no_mutex() noexcept;
};

class Connection {
 public:
  static Result<Connection> open(const std::string& path, int flags);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements separated by semicolons.
  Result<void> execute_batch(std::string_view sql);
  // Prepares a statement outside the cache.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the cache, prepared on first use.
  Result<CachedStatement> prepare_cached(std::string_view sql);
  void set_cache_capacity(std::size_t capacity);
  std::size_t cache_capacity() const noexcept { return cache_capacity_; }

  bool is_autocommit() const noexcept;
  // Gives back the cache pages that no statement holds; later reads fetch them again.
  void release_memory() noexcept;
  std::int64_t last_insert_rowid() const noexcept;
  // Closes the connection; its resources are released also when closing reports an error.
  Result<void> close();

  bool is_open() const noexcept { return db_ != nullptr; }
  sqlite3* handle() const noexcept { return db_; }

  // The error SQLite reports for a failed call on this connection.
  SqliteError error_of(int rc) const;

 private:
  friend class CachedStatement;
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  void give_back(std::string sql, Statement stmt) noexcept;
  void clear_cache() noexcept;

  sqlite3* db_ = nullptr;
  std::size_t cache_capacity_ = 16;
  // Most recently used first.
  std::list<std::pair<std::string, Statement>> cache_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, Statement>>::iterator> index_;
};

// A transaction begun with "BEGIN DEFERRED". Destroyed without commit(), it rolls back when the
// connection is inside a transaction, discarding the rollback's own error.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }

  // "COMMIT". When the commit itself fails and a transaction is still open, it is rolled back
  // and the commit's error is returned.
  Result<void> commit();
  // Ends the transaction without changes.
  void rollback() noexcept;

  Connection& connection() noexcept { return *conn_; }

 private:
  explicit Transaction(Connection& connection) noexcept : conn_(&connection) {}
  Connection* conn_;
};

// An error that did not come from SQLite itself (wrong value type, a missing row).
inline SqliteError own_error(std::string text) { return SqliteError{std::nullopt, std::move(text)}; }
inline constexpr std::string_view no_rows_text = "query returned no rows";

}  // namespace weftline_core::db::sqlite
