#include "reset/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "weftline_core/detail/fs_util.hpp"
#include "detail/text_util.hpp"

namespace weftline_core::reset::detail {

namespace fs = std::filesystem;
using ::weftline_core::detail::Fd;
using ::weftline_core::detail::open_fd;

namespace {

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || (s == "." && !first)) continue;
    out.push_back(s);
    first = false;
  }
  return out;
}

// The parent folder of `path`, opened so that it cannot be swapped for a link: a folder below
// the state directory is opened with O_NOFOLLOW.
std::expected<Fd, int> open_parent(const fs::path& path, const fs::path& state_dir) {
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const int nofollow = same_path(parent, state_dir) ? 0 : O_NOFOLLOW;
  return open_fd(parent, O_RDONLY | O_DIRECTORY | nofollow);
}

// Empties the folder open at `dir_fd`, depth first, without following links.
int empty_folder(int dir_fd) {
  const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return errno;
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(dup_fd);
    return e;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return read_error;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) {
      auto sub = ::weftline_core::detail::open_at(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!sub) return sub.error();
      if (int e = empty_folder(sub->get()); e != 0) return e;
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::vector<FolderEntry> list_folder(const fs::path& folder, bool no_link) {
  std::vector<FolderEntry> out;
  auto fd = open_fd(folder, O_RDONLY | O_DIRECTORY | (no_link ? O_NOFOLLOW : 0));
  if (!fd) return out;
  const int dir_fd = fd->get();
  DIR* dir = ::fdopendir(fd->release());
  if (dir == nullptr) {
    ::close(dir_fd);
    return out;
  }
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // type unknown: skipped
    out.push_back({name, st.st_mode});
  }
  ::closedir(dir);
  return out;
}

std::expected<void, int> unlink_entry(const fs::path& path, const fs::path& state_dir) {
  auto parent = open_parent(path, state_dir);
  if (!parent) {
    if (parent.error() == ENOENT) return {};
    return std::unexpected(parent.error());
  }
  if (::unlinkat(parent->get(), path.filename().c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
  return {};
}

std::expected<void, int> remove_tree(const fs::path& path, const fs::path& state_dir) {
  auto parent = open_parent(path, state_dir);
  if (!parent) {
    if (parent.error() == ENOENT) return {};
    return std::unexpected(parent.error());
  }
  const auto name = path.filename();
  auto dir = ::weftline_core::detail::open_at(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) {
    if (dir.error() == ENOENT) return {};
    return std::unexpected(dir.error());
  }
  if (int e = empty_folder(dir->get()); e != 0) return std::unexpected(e);
  if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(errno);
  return {};
}

std::string display(const fs::path& path) { return ::weftline_core::detail::lossy_path(path); }

}  // namespace weftline_core::reset::detail
