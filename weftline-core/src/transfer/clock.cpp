#include "weftline_core/transfer/clock.hpp"

#include <chrono>

namespace weftline_core::transfer {

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace weftline_core::transfer
