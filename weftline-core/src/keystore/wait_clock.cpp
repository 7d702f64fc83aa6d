#include "weftline_core/keystore/wait_clock.hpp"

namespace weftline_core::keystore {

namespace {

class SystemWaitClock final : public WaitClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

std::shared_ptr<WaitClock> WaitClock::system() {
  static const auto clock = std::make_shared<SystemWaitClock>();
  return clock;
}

}  // namespace weftline_core::keystore
