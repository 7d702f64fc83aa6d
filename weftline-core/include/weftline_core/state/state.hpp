// The state directory and the open sequence: make the directory private, take the engine
// lock, load (or, for a new device, make) the keys, open state.db; each failure comes back
// with the step at which it happened.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "weftline_core/db/state_db.hpp"
#include "weftline_core/error/state_error.hpp"
#include "weftline_core/keystore/key_store.hpp"
#include "weftline_core/state/lock.hpp"
#include "weftline_crypto/identity.hpp"

namespace weftline_core::state {

inline constexpr std::string_view kProductDir = "quillmar";

// Answers an environment variable's value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// $XDG_DATA_HOME/quillmar when that variable holds an absolute path, else
// $HOME/.local/share/quillmar; "HOME is not set" when HOME is needed and absent, empty or
// relative. Nothing is created or checked on disk.
std::expected<std::filesystem::path, std::string> state_dir(const EnvLookup& env);

enum class OpenStep : std::uint8_t {
  CreateDir = 0,
  DirMode = 1,
  Lock = 2,
  Keys = 3,
  Database = 4,
  Random = 5,  // any step that failed for want of random bytes
};

struct OpenFailure {
  error::StateError error;
  OpenStep step;
};

// Creates the directory (and its parents) and sets its mode to exactly 0700.
std::expected<void, OpenFailure> ensure_state_dir(const std::filesystem::path& dir);

struct LocalState {
  weftline_crypto::identity::StaticKeypair identity;
  keystore::Key32 state_key;
  db::StateDb db;
  state::lock::EngineLock lock;

  // A failed open leaves no lock held and no key material in memory; an opened state keeps
  // the lock until it is dropped.
  static std::expected<LocalState, OpenFailure> open_stepped(const std::filesystem::path& dir,
                                                             keystore::KeyStore& store);
};

// When the OS key store is in use and the keys did not fit, a keys.cbor in the directory
// means the process probably did not select the key file: KeyFileNotSelected instead.
error::StateError detect_unselected_key_file(const std::filesystem::path& dir, const keystore::KeyStore& store,
                                             error::StateError error);

}  // namespace weftline_core::state
