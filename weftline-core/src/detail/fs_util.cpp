#include "weftline_core/detail/fs_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace weftline_core::detail {

void Fd::reset() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);  // never retried: on Linux the descriptor is gone even after EINTR
    fd_ = -1;
  }
}

std::expected<Fd, int> open_fd(const std::filesystem::path& path, int flags, mode_t mode) noexcept {
  return open_at(AT_FDCWD, path.c_str(), flags, mode);
}

std::expected<Fd, int> open_at(int dir_fd, const char* name, int flags, mode_t mode) noexcept {
  for (;;) {
    const int fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<struct stat, int> stat_fd(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<std::size_t, int> read_full(int fd, std::span<std::uint8_t> buffer) noexcept {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(kWroteNothing);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, int> full_flush(int fd) noexcept {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

std::expected<void, int> flush_dir(const std::filesystem::path& dir) noexcept {
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return full_flush(fd->get());
}

std::expected<void, int> wipe_and_remove(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno);
  }
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
    // O_NOFOLLOW and the identity check keep the overwrite on the file that was looked at.
    if (auto fd = open_fd(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK)) {
      auto now = stat_fd(fd->get());
      if (now && now->st_dev == st.st_dev && now->st_ino == st.st_ino && S_ISREG(now->st_mode) &&
          now->st_nlink == 1) {
        static constexpr std::array<std::uint8_t, 4096> kZeros{};
        auto remaining = static_cast<std::uint64_t>(now->st_size);
        bool ok = true;
        while (remaining > 0 && ok) {
          const std::size_t n = remaining < kZeros.size() ? static_cast<std::size_t>(remaining) : kZeros.size();
          ok = write_all(fd->get(), std::span(kZeros.data(), n)).has_value();
          remaining -= n;
        }
        if (ok) (void)full_flush(fd->get());
      }
    }
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  return {};
}

}  // namespace weftline_core::detail
