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

class PollingWaitClock final : public WaitClock {
 public:
  explicit PollingWaitClock(std::function<time_point()> now) : now_(std::move(now)) {}
  time_point now() const override { return now_(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point) override {
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }

 private:
  std::function<time_point()> now_;
};

}  // namespace

std::shared_ptr<WaitClock> WaitClock::polling(std::function<time_point()> now) {
  return std::make_shared<PollingWaitClock>(std::move(now));
}

std::shared_ptr<WaitClock> WaitClock::system() {
  static const auto clock = std::make_shared<SystemWaitClock>();
  return clock;
}

}  // namespace weftline_core::keystore
