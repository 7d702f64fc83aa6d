// The key-store interface through which the device identity and the state key are read,
// created, replaced and deleted, and the rule by which the engine start loads them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "weftline_core/error/state_error.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::keystore {

using Key32 = weftline_protocol::secret::Secret<32>;

enum class KeyEntry : std::uint8_t { Identity = 0, StateKey = 1 };

// Every implementation may be called from any thread at any time, also by a call that goes
// on after its caller has given up (the guarded store runs each call on its own thread).
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The entry's value, or nothing when the entry does not exist.
  virtual std::expected<std::optional<Key32>, error::StateError> read(KeyEntry entry) = 0;
  virtual std::expected<void, error::StateError> create_both(const Key32& identity, const Key32& state_key) = 0;
  // Stores one entry that must be absent.
  virtual std::expected<void, error::StateError> create_entry(KeyEntry entry, const Key32& value) = 0;
  // Removes both entries; absent ones are no error.
  virtual std::expected<void, error::StateError> delete_all() = 0;
  virtual std::expected<void, error::StateError> replace_state_key(const Key32& state_key) = 0;
  virtual bool is_os_store() const = 0;

  // The lock that keeps changes to the storage behind this store in one order; stores on the
  // same storage share it, so a late change cannot land after a later one.
  std::shared_ptr<std::mutex> mutation_lock() const { return mutation_lock_; }

 protected:
  KeyStore() : mutation_lock_(std::make_shared<std::mutex>()) {}
  explicit KeyStore(std::shared_ptr<std::mutex> shared_lock) : mutation_lock_(std::move(shared_lock)) {}

 private:
  std::shared_ptr<std::mutex> mutation_lock_;
};

}  // namespace weftline_core::keystore
