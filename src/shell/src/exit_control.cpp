/*
 * Carries out the exit: the first request spawns a coroutine that waits for the bridge and then
 * quits, a later one quits directly.
 */
#include "quillmar_desktop/shell/exit_control.hpp"

#include <boost/asio/awaitable.hpp>

#include "log_targets.hpp"
#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "weftline_async/task.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::shell {

namespace {
// Parameters are taken by value, so the coroutine keeps the bridge alive across the wait.
boost::asio::awaitable<void> exit_task(std::shared_ptr<engine_bridge::EngineBridge> bridge,
                                       std::function<void()> quit) {
  if (bridge) {
    auto final_request = bridge->shutdown();
    co_await std::move(final_request);
  }
  quit();
}
}  // namespace

void ExitControl::request(std::shared_ptr<engine_bridge::EngineBridge> bridge) {
  // The exchange is atomic: of two racing requests exactly one sees false and spawns the task.
  if (requested_.exchange(true, std::memory_order_acq_rel)) {
    weftline_log::info(kShellLog, "exiting at once");
    quit_();
    return;
  }
  weftline_log::info(kShellLog, "exit requested; waiting for the engine bridge");
  // The handle is not kept: the task ends with the quit, or with the run time.
  (void)weftline_async::spawn(executor_, exit_task(std::move(bridge), quit_));
}

}  // namespace quillmar_desktop::shell
