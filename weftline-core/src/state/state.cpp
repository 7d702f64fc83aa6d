#include "weftline_core/state/state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_core/keystore/load.hpp"

namespace weftline_core::state {

using error::StateError;

std::expected<std::filesystem::path, std::string> state_dir(const EnvLookup& env) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / kProductDir;
  }
  auto home = env("HOME");
  if (!home || home->empty() || home->front() != '/') return std::unexpected(std::string("HOME is not set"));
  return std::filesystem::path(*home) / ".local" / "share" / kProductDir;
}

std::expected<void, OpenFailure> ensure_state_dir(const std::filesystem::path& dir) {
  const auto fail = [](int e, OpenStep step) { return std::unexpected(OpenFailure{StateError::io_errno(e), step}); };
  if (const auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);  // 0777 less the creation mask
    if (ec) return fail(ec.value(), OpenStep::CreateDir);
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int e = errno;
    struct stat st {};
    if (e != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(e, OpenStep::CreateDir);
  }
  if (::chmod(dir.c_str(), 0700) != 0) return fail(errno, OpenStep::DirMode);
  return {};
}

StateError detect_unselected_key_file(const std::filesystem::path& dir, const keystore::KeyStore& store,
                                      StateError error) {
  switch (error.kind()) {
    case StateError::Kind::EntryMissing:
    case StateError::Kind::KeyMismatch:
    case StateError::Kind::EntryMalformed:
      break;
    default:
      return error;
  }
  if (!store.is_os_store()) return error;
  struct stat st {};
  if (::lstat((dir / keystore::kKeyFileName).c_str(), &st) == 0) return StateError::key_file_not_selected();
  return error;
}

std::expected<LocalState, OpenFailure> LocalState::open_stepped(const std::filesystem::path& dir,
                                                                keystore::KeyStore& store) {
  if (auto made = ensure_state_dir(dir); !made) return std::unexpected(std::move(made.error()));
  // From here on every way out releases the lock (a local) when the function returns.
  const auto fail = [](StateError e, OpenStep step) {
    if (e.kind() == StateError::Kind::RandomFailure) step = OpenStep::Random;
    return std::unexpected(OpenFailure{std::move(e), step});
  };
  auto lock = state::lock::EngineLock::acquire(dir);
  if (!lock) return fail(std::move(lock.error()), OpenStep::Lock);

  auto has_state = db::has_valid_state(dir);
  if (!has_state) return fail(db::explain_not_a_database(dir, std::move(has_state.error())), OpenStep::Database);

  auto keys = keystore::load_for_state(store, *has_state);
  if (!keys) return fail(detect_unselected_key_file(dir, store, std::move(keys.error())), OpenStep::Keys);

  auto opened = db::StateDb::open(dir, keys->state_key.clone());
  if (!opened) {
    // `keys` was made after `lock`, so the keys are wiped before the lock is released.
    return fail(detect_unselected_key_file(dir, store, db::explain_not_a_database(dir, std::move(opened.error()))),
                OpenStep::Database);
  }
  return LocalState{std::move(keys->identity), std::move(keys->state_key), std::move(*opened), std::move(*lock)};
}

}  // namespace weftline_core::state
