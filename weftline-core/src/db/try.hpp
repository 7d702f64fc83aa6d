// Early returns for std::expected chains in the state layer. The SQL forms turn a SqliteError
// into StateError::Database; the plain forms pass a StateError on unchanged.
#pragma once

#include <utility>

#include "weftline_core/db/state_db.hpp"

#define WL_CAT_INNER(a, b) a##b
#define WL_CAT(a, b) WL_CAT_INNER(a, b)

// Evaluates a sqlite::Result; on failure returns it as StateError::Database.
#define WL_SQL(expr)                                                                           \
  do {                                                                                         \
    if (auto wl_r_ = (expr); !wl_r_) return std::unexpected(::weftline_core::db::db_error(std::move(wl_r_.error()))); \
  } while (0)

// Binds the value of a sqlite::Result to `name`, or returns StateError::Database.
#define WL_SQL_LET(name, expr)                                                                     \
  auto WL_CAT(wl_r_, __LINE__) = (expr);                                                           \
  if (!WL_CAT(wl_r_, __LINE__))                                                                    \
    return std::unexpected(::weftline_core::db::db_error(std::move(WL_CAT(wl_r_, __LINE__).error()))); \
  auto name = std::move(*WL_CAT(wl_r_, __LINE__))

// Evaluates a StateResult; on failure returns its error.
#define WL_TRY(expr)                                                      \
  do {                                                                    \
    if (auto wl_r_ = (expr); !wl_r_) return std::unexpected(std::move(wl_r_.error())); \
  } while (0)

#define WL_TRY_LET(name, expr)                                                        \
  auto WL_CAT(wl_r_, __LINE__) = (expr);                                              \
  if (!WL_CAT(wl_r_, __LINE__)) return std::unexpected(std::move(WL_CAT(wl_r_, __LINE__).error())); \
  auto name = std::move(*WL_CAT(wl_r_, __LINE__))
