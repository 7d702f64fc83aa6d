// The context the receiver, the sender and their jobs carry. Every member is a shared handle,
// so a copy refers to the same objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <sqlite3.h>

#include "weftline_core/db/dbq/shared_db.hpp"
#include "weftline_core/transfer/durability.hpp"
#include "weftline_core/transfer/error.hpp"
#include "weftline_core/transfer/fs.hpp"
#include "weftline_core/transfer/model.hpp"

namespace weftline_core::transfer {

struct Shared {
  std::shared_ptr<db::dbq::SharedStateDb> db;
  std::shared_ptr<model::Clock> clock;
  std::shared_ptr<model::CrashHook> crash;
  std::shared_ptr<fs::Fs> fs;
  std::shared_ptr<std::atomic<std::uint64_t>> revision;
  std::shared_ptr<Durability> durability;
  detail::RenameStrategy rename_strategy = detail::RenameStrategy::Exclusive;

  // The system clock, a hook that never fires, NativeFs, revision 0, exclusive renames.
  static Shared create(std::shared_ptr<db::dbq::SharedStateDb> db);
  Shared with_fs(std::shared_ptr<fs::Fs> other) const {
    Shared s = *this;
    s.fs = std::move(other);
    return s;
  }

  // Runs one query on the state.db connection with the state.db mutex held. The query answers
  // a TResult; a poisoned mutex gives the I/O error "state.db mutex poisoned". Inside a side's
  // step (see durability.hpp) its commit does not wait for the disk: the step's runner syncs
  // the log before the step's results leave.
  template <typename F>
  auto with_db(F&& query) const -> std::invoke_result_t<F&, db::sqlite::Connection&> {
    using R = std::invoke_result_t<F&, db::sqlite::Connection&>;
    DeferredCommits* step = deferred_commits;
    if (step == nullptr) return locked(query);
    if (step->durability == nullptr) return locked([&](db::sqlite::Connection& c) { return noted(step, c, query); });
    return locked([&](db::sqlite::Connection& c) -> R {
      if (!c.execute_batch("PRAGMA synchronous = NORMAL;")) return noted(step, c, query);
      const auto before = sqlite3_total_changes64(c.handle());
      R out = query(c);
      if (sqlite3_total_changes64(c.handle()) != before) {
        step->last = step->durability->counted(c.handle());
        step->wrote = true;
      }
      return restore_sync(c, std::move(out));
    });
  }

  // As `with_db`, but the query's commit need not reach the disk at all before its results
  // leave: SQLite's write-ahead log still holds it when the process dies, and the next synced
  // commit makes it durable. Only for records that a power failure may take back at no cost:
  // progress that the transfer resumes from the offset before, a hash that recovery computes
  // anew.
  template <typename F>
  auto with_db_unsynced(F&& query) const -> std::invoke_result_t<F&, db::sqlite::Connection&> {
    using R = std::invoke_result_t<F&, db::sqlite::Connection&>;
    DeferredCommits* step = deferred_commits;
    return locked([&](db::sqlite::Connection& c) -> R {
      if (!c.execute_batch("PRAGMA synchronous = NORMAL;")) return noted(step, c, query);
      return restore_sync(c, noted(step, c, query));
    });
  }

  // Consults the crash hook: an injected crash when it fires at the point.
  TResult<void> crash_at(model::CrashPoint p) const {
    if (crash && crash->crash_at(p)) return std::unexpected(TransferError::injected_crash(p));
    return {};
  }
  void bump_revision() const { revision->fetch_add(1); }
  std::int64_t now_ms() const { return clock->now_ms(); }

 private:
  template <typename F>
  auto locked(F&& query) const -> std::invoke_result_t<F&, db::sqlite::Connection&> {
    using R = std::invoke_result_t<F&, db::sqlite::Connection&>;
    std::optional<R> out;
    auto r = db->with_db([&](db::StateDb& s) -> db::StateResult<void> {
      out.emplace(query(s.connection()));
      return {};
    });
    if (!r || !out) return R(std::unexpected(TransferError::io_other(std::string(error::mutex_poisoned_text))));
    return std::move(*out);
  }
  // Runs the query, and marks the running step (if any) as one that changed rows.
  template <typename F>
  static auto noted(DeferredCommits* step, db::sqlite::Connection& c, F& query)
      -> std::invoke_result_t<F&, db::sqlite::Connection&> {
    if (step == nullptr) return query(c);
    const auto before = sqlite3_total_changes64(c.handle());
    auto out = query(c);
    if (sqlite3_total_changes64(c.handle()) != before) step->wrote = true;
    return out;
  }
  template <typename R>
  static R restore_sync(db::sqlite::Connection& c, R out) {
    if (!c.execute_batch("PRAGMA synchronous = FULL;")) {
      return R(std::unexpected(TransferError::io_other("state.db: synchronous commits could not be restored")));
    }
    return out;
  }
};

}  // namespace weftline_core::transfer
