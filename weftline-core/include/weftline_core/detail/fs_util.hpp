// File-system helpers of the state layer: descriptors that close themselves, opens that never
// block or leak into child processes, full flushes and the wiping removal.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>

namespace weftline_core::detail {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added, retried while interrupted; the error is errno.
std::expected<Fd, int> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) noexcept;
std::expected<Fd, int> open_at(int dir_fd, const char* name, int flags, mode_t mode = 0) noexcept;

// fstat(2); the error is errno.
std::expected<struct stat, int> stat_fd(int fd) noexcept;

// Reads until end of file or until `buffer` is full, retrying short and interrupted reads.
// Answers the number of bytes read.
std::expected<std::size_t, int> read_full(int fd, std::span<std::uint8_t> buffer) noexcept;

// The error of a write that accepted no bytes at all.
inline constexpr int kWroteNothing = -1;

// Writes all bytes, retrying interrupted writes; a write that accepts nothing gives
// kWroteNothing.
std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) noexcept;

// The strongest flush Linux offers: fsync, retried while interrupted.
std::expected<void, int> full_flush(int fd) noexcept;

// Opens a directory read-only and flushes it.
std::expected<void, int> flush_dir(const std::filesystem::path& dir) noexcept;

// The wiping removal: a regular file with exactly one link is overwritten with zeros and
// flushed (failures of that are ignored) before its name is removed; anything else is only
// unlinked. A name that is absent, or vanishes meanwhile, is success. Never follows a link.
std::expected<void, int> wipe_and_remove(const std::filesystem::path& path) noexcept;

}  // namespace weftline_core::detail
