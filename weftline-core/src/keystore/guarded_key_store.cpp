#include "weftline_core/keystore/guarded_key_store.hpp"

#include <system_error>
#include <thread>

#include "keystore/one_shot.hpp"
#include "error/io_error.hpp"

namespace weftline_core::keystore {

using error::StateError;


GuardedKeyStore::GuardedKeyStore(std::shared_ptr<KeyStore> inner, WaitClock::duration time_limit,
                                 std::shared_ptr<WaitClock> clock)
    : inner_(std::move(inner)), time_limit_(time_limit), clock_(std::move(clock)) {}

void GuardedKeyStore::set_observer(Observer observer) {
  auto fresh = std::make_shared<Observer>(std::move(observer));
  std::shared_ptr<Observer> old;
  {
    std::lock_guard guard(observer_mutex_);
    old = std::exchange(observer_, std::move(fresh));
  }
  // `old` is released here, outside the slot's lock.
}

void GuardedKeyStore::report(bool reachable) {
  std::shared_ptr<Observer> observer;
  {
    std::lock_guard guard(observer_mutex_);
    observer = observer_;
  }
  if (observer && *observer) (*observer)(reachable);
}

template <typename R, typename Op>
std::expected<R, StateError> GuardedKeyStore::bounded_on_thread(Op op, bool mutating) {
  using Result = std::expected<R, StateError>;
  // The deadline is taken before the thread starts, so a test that sees the call arrive
  // knows the deadline is set.
  WaitClock::time_point deadline;
  const bool bounded = deadline_after(*clock_, time_limit_, deadline);
  auto slot = std::make_shared<detail::OneShot<Result>>();
  try {
    std::thread([slot, inner = inner_, op = std::move(op), mutating]() mutable {
      // Changes to one store run one after another. A change whose caller gave up before its
      // turn came is dropped, so it can never land after the change of a later start.
      std::unique_lock<std::mutex> serial;
      if (mutating) {
        serial = std::unique_lock(*inner->mutation_lock());
        if (!slot->begin()) {
          slot->close();
          return;
        }
      }
      try {
        slot->send(op(*inner));
      } catch (...) {
        // An abnormal end of the call: the caller hears of it through the closed slot.
      }
      slot->close();
    }).detach();
  } catch (const std::system_error& e) {
    report(false);
    return std::unexpected(::weftline_core::error::io_error(e.code().value()));
  }

  auto answer = slot->receive(*clock_, bounded ? std::optional(deadline) : std::nullopt);
  if (!answer) {
    report(false);
    return std::unexpected(StateError::key_store_timeout());
  }
  if (answer->has_value()) {
    report(true);
  } else {
    switch (answer->error().kind()) {
      case StateError::Kind::KeyStoreUnreachable:
      case StateError::Kind::KeyStoreTimeout:
      case StateError::Kind::Io:
        report(false);
        break;
      default:
        break;  // the store answered; what it said is not about reachability
    }
  }
  return std::move(*answer);
}

std::expected<std::optional<Key32>, StateError> GuardedKeyStore::read(KeyEntry entry) {
  return bounded_on_thread<std::optional<Key32>>([entry](KeyStore& s) { return s.read(entry); }, false);
}

std::expected<void, StateError> GuardedKeyStore::create_both(const Key32& identity, const Key32& state_key) {
  return bounded_on_thread<void>(
      [identity = identity.clone(), state_key = state_key.clone()](KeyStore& s) {
        return s.create_both(identity, state_key);
      },
      true);
}

std::expected<void, StateError> GuardedKeyStore::create_entry(KeyEntry entry, const Key32& value) {
  return bounded_on_thread<void>(
      [entry, value = value.clone()](KeyStore& s) { return s.create_entry(entry, value); }, true);
}

std::expected<void, StateError> GuardedKeyStore::delete_all() {
  return bounded_on_thread<void>([](KeyStore& s) { return s.delete_all(); }, true);
}

std::expected<void, StateError> GuardedKeyStore::replace_state_key(const Key32& state_key) {
  return bounded_on_thread<void>(
      [state_key = state_key.clone()](KeyStore& s) { return s.replace_state_key(state_key); }, true);
}

}  // namespace weftline_core::keystore
