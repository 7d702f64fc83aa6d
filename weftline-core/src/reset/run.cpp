#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "weftline_core/detail/fs_util.hpp"
#include "reset/paths.hpp"
#include "reset/survey.hpp"
#include "detail/text_util.hpp"
#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_core/state/lock.hpp"
#include "weftline_core/state/state.hpp"
#include "weftline_crypto/identity.hpp"

namespace weftline_core::reset {

namespace fs = std::filesystem;
using error::StateError;
using keystore::KeyEntry;

namespace {

ResetError not_removed(const fs::path& path, int errno_value) {
  return ResetError::unfinished(
      fmt::format("{} could not be removed ({})", detail::display(path), ::weftline_core::detail::io_kind_name(errno_value)));
}

ResetError store_failed(const StateError& e) {
  return ResetError::unfinished(fmt::format("the key store operation failed ({})", e.message()));
}

bool gone(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0;  // any failure to look counts as gone
}

bool confirmed(const ResetOptions& options, const ResetConfirmation& c) {
  const ResetConfirmation expected = detail::confirmation_of(options);
  const bool named = c.store == StoreKind::Os && c.os_store_named;
  return c.keep_identity == expected.keep_identity && detail::same_path(c.state_dir, expected.state_dir) &&
         named == expected.os_store_named && c.store == expected.store &&
         c.empty_transfer_folders == expected.empty_transfer_folders;
}

class Runner {
 public:
  Runner(const ResetOptions& options, detail::Survey& survey, const detail::RemovalPlan& plan)
      : o_(options), s_(survey), plan_(plan) {}

  std::expected<ResetOutcome, ResetError> run() {
    out_.keep_identity = o_.keep_identity;
    out_.only_default_incoming_searched = plan_.only_default_incoming_searched;
    std::optional<keystore::Key32> new_state_key;
    if (o_.keep_identity) {
      out_.kept_fingerprint =
          weftline_crypto::identity::StaticKeypair::from_private(s_.identity.value->bytes()).fingerprint();
    } else if (s_.identity.state == EntryState::Missing && s_.state_key.state == EntryState::Missing && plan_.empty()) {
      out_.nothing_to_remove = true;
      return out_;
    }
    if (o_.before_changes) o_.before_changes();

    // The key store goes first: a reset that stops later leaves keys that no longer fit
    // state.db, which the open sequence refuses until the reset is run again.
    if (o_.keep_identity) {
      auto drawn = keystore::Key32::random();
      if (!drawn) return std::unexpected(ResetError::state(StateError::random_failure()));
      new_state_key = std::move(*drawn);
      if (auto r = s_.store->replace_state_key(*new_state_key); !r) return std::unexpected(store_failed(r.error()));
      out_.removed.push_back("state-key (replaced)");
      if (crash_at(2)) return std::unexpected(ResetError::simulated_crash());
    } else {
      if (s_.identity.state != EntryState::Missing || s_.state_key.state != EntryState::Missing) {
        if (auto r = s_.store->delete_all(); !r) return std::unexpected(store_failed(r.error()));
        out_.removed.push_back(s_.kind == StoreKind::File ? "keys.cbor" : "identity, state-key");
      }
      if (crash_at(0)) return std::unexpected(ResetError::simulated_crash());
    }

    if (!plan_.key_files.empty() || (!o_.keep_identity && s_.os_selected)) {
      for (const auto& path : plan_.key_files) {
        if (auto r = ::weftline_core::detail::wipe_and_remove(path); !r) return std::unexpected(not_removed(path, r.error()));
        record(path);
      }
      (void)::weftline_core::detail::flush_dir(o_.state_dir);
      if (!o_.keep_identity && crash_at(1)) return std::unexpected(ResetError::simulated_crash());
    }

    for (const auto& path : plan_.leftovers) {
      auto r = path.filename() == keystore::kKeyFileTempName ? ::weftline_core::detail::wipe_and_remove(path)
                                                            : detail::unlink_entry(path, o_.state_dir);
      if (!r) return std::unexpected(not_removed(path, r.error()));
      record(path);
    }

    for (const auto& path : plan_.part_files) {
      if (auto r = detail::unlink_entry(path, o_.state_dir); !r) {
        out_.part_files_left.push_back(path);
      } else {
        record(path);
      }
    }

    if (!plan_.folder_contents.empty()) {
      for (const auto& path : plan_.folder_contents) {
        if (auto r = remove_tree_or_file(path); !r) return std::unexpected(std::move(r.error()));
      }
      out_.removed.push_back("incoming/ and outgoing/ (contents)");
      if (crash_at(3)) return std::unexpected(ResetError::simulated_crash());
    }

    for (const auto& path : plan_.database) {
      if (auto r = detail::unlink_entry(path, o_.state_dir); !r) return std::unexpected(not_removed(path, r.error()));
      record(path);
    }
    if (crash_at(4)) return std::unexpected(ResetError::simulated_crash());

    for (const auto& path : plan_.database_companions) {
      if (auto r = detail::unlink_entry(path, o_.state_dir); !r) return std::unexpected(not_removed(path, r.error()));
      record(path);
    }
    (void)::weftline_core::detail::flush_dir(o_.state_dir);
    if (crash_at(5)) return std::unexpected(ResetError::simulated_crash());

    if (auto problems = read_back(new_state_key); !problems.empty()) {
      return std::unexpected(ResetError::unfinished(fmt::format("read-back found: {}", fmt::join(problems, "; "))));
    }
    return out_;
  }

 private:
  bool crash_at(std::uint8_t step) const { return o_.step_hook && o_.step_hook(step); }
  void record(const fs::path& path) { out_.removed.push_back(detail::display(path)); }

  std::expected<void, ResetError> remove_tree_or_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(ResetError::unfinished(fmt::format("{} could not be read ({})", detail::display(path),
                                                                ::weftline_core::detail::io_kind_name(errno))));
    }
    auto r = S_ISDIR(st.st_mode) ? detail::remove_tree(path, o_.state_dir) : detail::unlink_entry(path, o_.state_dir);
    if (!r) return std::unexpected(not_removed(path, r.error()));
    return {};
  }

  std::vector<std::string> read_back(const std::optional<keystore::Key32>& new_state_key) {
    std::vector<std::string> problems;
    for (const auto* list : {&plan_.key_files, &plan_.leftovers, &plan_.database, &plan_.database_companions,
                             &plan_.folder_contents}) {
      for (const auto& path : *list) {
        if (!gone(path)) problems.push_back(detail::display(path));
      }
    }
    auto identity = s_.store->read(KeyEntry::Identity);
    auto state_key = s_.store->read(KeyEntry::StateKey);
    if (o_.keep_identity) {
      if (!identity || !*identity || !(**identity == *s_.identity.value)) {
        problems.emplace_back("the identity entry was not read back unchanged");
      }
      if (!state_key || !*state_key || !(**state_key == *new_state_key)) {
        problems.emplace_back("the state-key entry does not read back as the new key");
      }
    } else {
      if (!identity || *identity) problems.emplace_back("the identity entry is still there");
      if (!state_key || *state_key) problems.emplace_back("the state-key entry is still there");
    }
    return problems;
  }

  const ResetOptions& o_;
  detail::Survey& s_;
  const detail::RemovalPlan& plan_;
  ResetOutcome out_;
};

}  // namespace

std::expected<ResetOutcome, ResetError> run(const ResetOptions& options, const ResetConfirmation& confirmation) {
  if (!confirmed(options, confirmation)) return std::unexpected(ResetError::not_confirmed());

  state::lock::EngineLock lock;
  struct stat st {};
  if (::lstat(options.state_dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(ResetError::state(StateError::io_errno(errno)));
    // No directory: nothing to lock, and nothing is created.
  } else {
    if (auto made = state::ensure_state_dir(options.state_dir); !made) {
      return std::unexpected(ResetError::state(std::move(made.error().error)));
    }
    auto taken = state::lock::EngineLock::acquire(options.state_dir);
    if (!taken) {
      if (taken.error().kind() == StateError::Kind::Locked) return std::unexpected(ResetError::locked());
      return std::unexpected(ResetError::state(std::move(taken.error())));
    }
    lock = std::move(*taken);
  }

  auto s = detail::survey(options);
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->refusal) return std::unexpected(ResetError::refused(std::move(*s->refusal)));
  const auto plan = detail::plan_removal(options.state_dir, options.empty_transfer_folders, s->os_selected, s->scan);
  return Runner(options, *s, plan).run();
}

}  // namespace weftline_core::reset
