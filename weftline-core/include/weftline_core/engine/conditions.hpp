// The engine's standing health flags: the key store does not answer, storage fails, the
// clipboard backend failed. Any part of the engine raises or clears one; every change is
// announced to local clients as a condition event.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "weftline_core/engine/events.hpp"
#include "weftline_core/keystore/guarded_key_store.hpp"
#include "weftline_protocol/ipc/status_records.hpp"

namespace weftline_core::engine::conditions {

// Its value is the order in which conditions are listed.
using Condition = weftline_protocol::ipc::Condition;

class Conditions {
 public:
  explicit Conditions(std::shared_ptr<events::EventBus> bus) : bus_(std::move(bus)) {}
  Conditions(const Conditions&) = delete;
  Conditions& operator=(const Conditions&) = delete;

  // Raises (true) or clears a condition; true when that changed the set, and then the change
  // is published, under the conditions lock, so events follow the order of changes. Callable
  // from any thread, but never with the event bus's lock held.
  bool set(Condition condition, bool active);
  bool is_active(Condition condition) const;
  // The active conditions in value order.
  std::vector<Condition> list() const;

 private:
  std::shared_ptr<events::EventBus> bus_;
  mutable std::mutex mutex_;
  std::set<Condition> active_;  // guarded by mutex_
};

// The guarded key store's observer: a call that reached the store clears KeyStoreUnreachable,
// one that did not raises it. Holds the conditions for as long as the store keeps it.
keystore::GuardedKeyStore::Observer key_store_observer(std::shared_ptr<Conditions> conditions);

}  // namespace weftline_core::engine::conditions
