// Back-pressure on events pushed into the page. Each push stays outstanding until the page's
// script call returns; while 256 are outstanding, progress events are dropped (the next one
// supersedes them) and every other event still goes, in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace quillmar_desktop::shell {

class PushGate {
 public:
  static constexpr std::size_t kLimit = 256;

  // True when the event may go; it then counts as outstanding until `done`.
  bool admit(std::string_view event) noexcept;
  void done() noexcept { outstanding_.fetch_sub(1, std::memory_order_acq_rel); }
  std::size_t outstanding() const noexcept { return outstanding_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> outstanding_{0};
};

}  // namespace quillmar_desktop::shell
