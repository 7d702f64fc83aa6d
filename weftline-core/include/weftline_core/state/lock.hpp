// The engine lock: an exclusive flock on engine.lock in the state directory, held for an
// engine's whole life so that no second engine works on the same directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "weftline_core/error/state_error.hpp"

namespace weftline_core::state::lock {

inline constexpr std::string_view kLockFileName = "engine.lock";

class EngineLock {
 public:
  // Locked when another open file description holds the lock (another process, or another
  // acquire in this one); Io for anything else.
  static std::expected<EngineLock, error::StateError> acquire(const std::filesystem::path& state_dir);

  EngineLock() = default;  // holds no lock
  ~EngineLock() { release(); }
  EngineLock(EngineLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  EngineLock& operator=(EngineLock&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

  bool held() const noexcept { return fd_ >= 0; }
  // Unlocks and closes; never fails.
  void release() noexcept;

 private:
  explicit EngineLock(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace weftline_core::state::lock
