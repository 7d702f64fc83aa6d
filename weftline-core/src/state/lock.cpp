#include "weftline_core/state/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "weftline_core/detail/fs_util.hpp"
#include "error/io_error.hpp"

namespace weftline_core::state::lock {

using error::StateError;

std::expected<EngineLock, StateError> EngineLock::acquire(const std::filesystem::path& state_dir) {
  // Close-on-exec: a program the engine starts must not keep the lock alive after the engine
  // is gone. Non-blocking and checked to be a regular file, so a planted FIFO cannot hang us.
  auto fd = detail::open_fd(state_dir / kLockFileName, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600);
  if (!fd) return std::unexpected(error::io_error(fd.error()));
  auto st = detail::stat_fd(fd->get());
  if (!st) return std::unexpected(error::io_error(st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(StateError::io_other("engine.lock is not a regular file"));
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return EngineLock(fd->release());
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(StateError::locked());
    return std::unexpected(error::io_error(errno));
  }
}

void EngineLock::release() noexcept {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);  // a failure is of no consequence: closing releases it too
  ::close(fd_);
  fd_ = -1;
}

}  // namespace weftline_core::state::lock
