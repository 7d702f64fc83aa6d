/*
 * Closes the database, tells whether it is poisoned and passes storage results to an observer,
 * which has a lock of its own so that replacing it need not wait for mutex_.
 */
#include "weftline_core/db/dbq/shared_db.hpp"

namespace weftline_core::db::dbq {

void SharedStateDb::close() noexcept {
  std::lock_guard lock(mutex_);
  (void)db_.close();
}

bool SharedStateDb::is_poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

void SharedStateDb::set_storage_observer(StorageObserver observer) {
  std::lock_guard lock(observer_mutex_);
  observer_ = std::move(observer);
}

void SharedStateDb::report(const db::StateError* error, bool report_success) const {
  // Copied under the lock and called after its release, so an observer may itself call
  // set_storage_observer without deadlock.
  StorageObserver observer;
  {
    std::lock_guard lock(observer_mutex_);
    observer = observer_;
  }
  if (!observer) return;
  if (error == nullptr) {
    if (report_success) observer(true);
    return;
  }
  // Other error kinds are not reported at all, neither as failure nor as success.
  if (error->kind() == db::StateError::Kind::Database || error->kind() == db::StateError::Kind::Io) observer(false);
}

}  // namespace weftline_core::db::dbq
