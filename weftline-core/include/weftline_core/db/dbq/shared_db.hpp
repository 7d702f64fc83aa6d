// The engine's one state.db connection, shared among its tasks behind one mutex (the state.db
// mutex). Every query runs with the mutex held, one at a time. The mutex is poisoned when a
// query leaves by an exception while holding it; from then on every query fails without
// running, and only closing still goes ahead.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "weftline_core/db/state_db.hpp"

namespace weftline_core::db::dbq {

// Told false when a state.db job failed with a database or I/O error, true after a job whose
// caller reports success.
using StorageObserver = std::function<void(bool ok)>;

class SharedStateDb {
 public:
  explicit SharedStateDb(db::StateDb db) : db_(std::move(db)) {}
  SharedStateDb(const SharedStateDb&) = delete;
  SharedStateDb& operator=(const SharedStateDb&) = delete;

  // Runs one query on the locked database. The query returns a db::StateResult.
  template <typename F>
  auto with_db(F&& query) -> std::invoke_result_t<F&, db::StateDb&> {
    using R = std::invoke_result_t<F&, db::StateDb&>;
    std::lock_guard lock(mutex_);
    if (poisoned_) return R(std::unexpected(poisoned_error()));
    try {
      return query(db_);
    } catch (...) {
      // Whatever the query left half done must not be seen by the next one: its transaction
      // was rolled back while the exception left the query, and no later query runs.
      poisoned_ = true;
      throw;
    }
  }

  // Closes the database, also when the mutex is poisoned; a failure to close is discarded.
  void close() noexcept;

  bool is_poisoned() const;

  void set_storage_observer(StorageObserver observer);
  // Tells the observer about a finished job: failure for a database or I/O error, success when
  // `report_success` is set. Other errors are not reported.
  void report(const db::StateError* error, bool report_success) const;

  static db::StateError poisoned_error() { return db::StateError::io_other(std::string(error::mutex_poisoned_text)); }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  db::StateDb db_;
  mutable std::mutex observer_mutex_;
  StorageObserver observer_;
};

using StateDbHandle = std::shared_ptr<SharedStateDb>;

}  // namespace weftline_core::db::dbq
