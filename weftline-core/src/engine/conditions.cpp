/*
 * Keeps the set of active conditions behind one mutex and publishes an event on the bus only when
 * a set call changes it.
 */
#include "weftline_core/engine/conditions.hpp"

namespace weftline_core::engine::conditions {

namespace ipc = weftline_protocol::ipc;

bool Conditions::set(Condition condition, bool active) {
  std::lock_guard lock(mutex_);
  const bool changed = active ? active_.insert(condition).second : active_.erase(condition) == 1;
  // Publishing with the lock still held keeps the events in the same order as the changes.
  if (changed) bus_->publish(ipc::IpcEvent{ipc::events::ConditionChanged{condition, active}});
  return changed;
}

bool Conditions::is_active(Condition condition) const {
  std::lock_guard lock(mutex_);
  return active_.contains(condition);
}

std::vector<Condition> Conditions::list() const {
  std::lock_guard lock(mutex_);
  return {active_.begin(), active_.end()};
}

keystore::GuardedKeyStore::Observer key_store_observer(std::shared_ptr<Conditions> conditions) {
  return [conditions = std::move(conditions)](bool reachable) {
    // Inverted: reachable false turns the condition on.
    conditions->set(Condition::KeyStoreUnreachable, !reachable);
  };
}

}  // namespace weftline_core::engine::conditions
