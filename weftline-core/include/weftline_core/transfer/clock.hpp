// The wall clock that row times and clipboard clocks are read from, as an interface so that
// tests can set the time.
#pragma once

#include <cstdint>
#include <memory>

namespace weftline_core::transfer {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 00:00 UTC: 0 when the system time lies before the epoch.
  virtual std::int64_t now_ms() const = 0;
};

// The system's real-time clock.
std::shared_ptr<const Clock> system_clock();

}  // namespace weftline_core::transfer
