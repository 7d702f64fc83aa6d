// How the engine start reads the device's two secrets, or makes them for a device that has
// no state yet.
#pragma once

#include <expected>

#include "weftline_core/error/state_error.hpp"
#include "weftline_core/keystore/key_store.hpp"
#include "weftline_crypto/identity.hpp"

namespace weftline_core::keystore {

struct LoadedKeys {
  weftline_crypto::identity::StaticKeypair identity;
  Key32 state_key;
};

// Reads both entries. With a state (`has_state`, from the database check) both must exist and
// nothing is ever created; without one, missing entries are drawn at random and stored.
std::expected<LoadedKeys, error::StateError> load_for_state(KeyStore& store, bool has_state);

}  // namespace weftline_core::keystore
