// A rename that never replaces what is at the destination, with the fallbacks for file
// systems that lack renameat2(RENAME_NOREPLACE). The transfer receiver's promotion and the
// engine's own files (the key file, state.db) both go through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

namespace weftline_core::detail {

using std::filesystem::path;

enum class RenameStrategy : std::uint8_t { Exclusive = 0, LinkThenUnlink = 1, ClaimThenRename = 2 };

// The system calls a no-replace rename is made of; tests replace them to force its fallbacks.
// Each call answers 0 or an errno value.
struct RenameCalls {
  std::function<int(const path&, const path&)> rename_noreplace;
  std::function<int(const path&, const path&)> link;
  std::function<int(const path&)> unlink;
  std::function<int(const path&, const path&)> rename;
  std::function<int(const path&)> create_exclusive;  // creates an empty file and closes it
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;

  static RenameCalls native();
};

// The points inside a rename where a caller may stop it (to simulate a crash there).
enum class RenameStep : std::uint8_t { AfterLink, AfterPlaceholder };
// Asked at each step: true means stop there.
using RenameStop = std::function<bool(RenameStep)>;

// An errno value (EEXIST when the name is taken), or the step the rename was stopped at.
struct RenameFailure {
  int error = 0;
  std::optional<RenameStep> stopped;
};

// A rename after which the file has the destination name and nothing there was replaced.
std::expected<void, RenameFailure> rename_no_replace_via(const path& from, const path& to, RenameStrategy s,
                                                         const RenameStop& stop, const RenameCalls& calls);
// Claims the destination with an empty file, then renames over the claim.
std::expected<void, RenameFailure> claim_and_rename_with(const path& from, const path& to, const RenameStop& stop,
                                                         const RenameCalls& calls);
// The same with the system's calls and no stops: 0 on success, else an errno value (EEXIST
// when the name is taken).
int rename_no_replace(const path& from, const path& to) noexcept;

}  // namespace weftline_core::detail
