// A key store that bounds every call in time: each call runs on a thread of its own and the
// caller waits at most the time limit; after each call an observer hears whether the store
// was reachable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "weftline_core/keystore/key_store.hpp"
#include "weftline_core/keystore/wait_clock.hpp"

namespace weftline_core::keystore {

inline constexpr std::chrono::seconds kKeyStoreCallLimit{5};

class GuardedKeyStore final : public KeyStore {
 public:
  // Told true after a call that reached the store, false after one that did not.
  using Observer = std::function<void(bool reachable)>;

  GuardedKeyStore(std::shared_ptr<KeyStore> inner, WaitClock::duration time_limit,
                  std::shared_ptr<WaitClock> clock = WaitClock::system());

  void set_observer(Observer observer);

  std::expected<std::optional<Key32>, error::StateError> read(KeyEntry entry) override;
  std::expected<void, error::StateError> create_both(const Key32& identity, const Key32& state_key) override;
  std::expected<void, error::StateError> create_entry(KeyEntry entry, const Key32& value) override;
  std::expected<void, error::StateError> delete_all() override;
  std::expected<void, error::StateError> replace_state_key(const Key32& state_key) override;
  // Answered by the inner store at once, without a thread or a report.
  bool is_os_store() const override { return inner_->is_os_store(); }

  const std::shared_ptr<KeyStore>& inner() const noexcept { return inner_; }

 private:
  template <typename R, typename Op>
  std::expected<R, error::StateError> bounded_on_thread(Op op, bool mutating);
  void report(bool reachable);

  std::shared_ptr<KeyStore> inner_;
  WaitClock::duration time_limit_;
  std::shared_ptr<WaitClock> clock_;
  std::mutex observer_mutex_;
  std::shared_ptr<Observer> observer_;
};

}  // namespace weftline_core::keystore
