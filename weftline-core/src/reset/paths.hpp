// Path helpers of the device reset: component-wise comparison, folder listings and removals
// that never follow a symbolic link.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace weftline_core::reset::detail {

// Equal component by component: doubled and trailing slashes (and "." inside) do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

struct FolderEntry {
  std::string name;
  mode_t mode;  // from lstat: a link is a link
};

// The entries of a folder (without "." and ".."); nothing when it cannot be read. With
// `no_link`, a folder that is itself a symbolic link counts as unreadable.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder, bool no_link);

// Removes the name without following it: unlinkat in the parent, which is opened without
// following a link when it is not the state directory itself. The error is errno; a name that
// is already gone is success.
std::expected<void, int> unlink_entry(const std::filesystem::path& path, const std::filesystem::path& state_dir);

// Removes a directory with everything below it, never following a link (a link inside is
// removed as a link). The error is errno.
std::expected<void, int> remove_tree(const std::filesystem::path& path, const std::filesystem::path& state_dir);

// The path as text; bytes that are not UTF-8 become U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace weftline_core::reset::detail
