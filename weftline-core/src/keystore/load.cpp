#include "weftline_core/keystore/load.hpp"

namespace weftline_core::keystore {

using error::StateError;

namespace {

std::expected<Key32, StateError> draw() {
  auto drawn = Key32::random();
  if (!drawn) return std::unexpected(StateError::random_failure());
  return std::move(*drawn);
}

}  // namespace

std::expected<LoadedKeys, StateError> load_for_state(KeyStore& store, bool has_state) {
  auto identity = store.read(KeyEntry::Identity);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto state_key = store.read(KeyEntry::StateKey);
  if (!state_key) return std::unexpected(std::move(state_key.error()));

  const bool have_identity = identity->has_value();
  const bool have_state_key = state_key->has_value();
  if (have_identity && have_state_key) {
    // Both present: used unchanged.
  } else if (has_state) {
    // A database without its keys: making new ones would lose it for good.
    return std::unexpected(StateError::entry_missing());
  } else if (!have_identity && !have_state_key) {
    auto new_identity = draw();
    if (!new_identity) return std::unexpected(std::move(new_identity.error()));
    auto new_state_key = draw();
    if (!new_state_key) return std::unexpected(std::move(new_state_key.error()));
    if (auto r = store.create_both(*new_identity, *new_state_key); !r) return std::unexpected(std::move(r.error()));
    identity->emplace(std::move(*new_identity));
    state_key->emplace(std::move(*new_state_key));
  } else if (!have_identity) {
    auto new_identity = draw();
    if (!new_identity) return std::unexpected(std::move(new_identity.error()));
    if (auto r = store.create_entry(KeyEntry::Identity, *new_identity); !r) return std::unexpected(std::move(r.error()));
    identity->emplace(std::move(*new_identity));
  } else {
    auto new_state_key = draw();
    if (!new_state_key) return std::unexpected(std::move(new_state_key.error()));
    if (auto r = store.create_entry(KeyEntry::StateKey, *new_state_key); !r) return std::unexpected(std::move(r.error()));
    state_key->emplace(std::move(*new_state_key));
  }
  return LoadedKeys{weftline_crypto::identity::StaticKeypair::from_private((*identity)->bytes()),
                    std::move(**state_key)};
}

}  // namespace weftline_core::keystore
