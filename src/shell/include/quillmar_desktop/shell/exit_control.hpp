// The application's exit: the first request is held while the engine bridge gets its final
// request (answered, or given up after the bridge's exit limit), then the exit goes ahead; a
// second request during that wait ends the application at once.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace quillmar_desktop::engine_bridge {
class EngineBridge;
}

namespace quillmar_desktop::shell {

class ExitControl {
 public:
  // `quit` ends the event loop; it is called once, from the exit task's thread or from the
  // caller of `request`, and must be safe from any thread.
  ExitControl(boost::asio::any_io_executor executor, std::function<void()> quit)
      : executor_(std::move(executor)), quit_(std::move(quit)) {}

  // One exit request (app_quit, the last window closed, a termination signal). The first
  // starts the exit task on the run time; a later one calls `quit` at once. A missing bridge
  // skips the final request.
  void request(std::shared_ptr<engine_bridge::EngineBridge> bridge);

  bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }

 private:
  boost::asio::any_io_executor executor_;
  std::function<void()> quit_;
  std::atomic<bool> requested_{false};
};

}  // namespace quillmar_desktop::shell
