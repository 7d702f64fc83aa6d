// The application's one-time set-up inside the shell: the tray step, whether the window shows,
// the managed states, the engine bridge wired to the page, and the bridge's host task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmar_desktop/app.hpp"
#include "quillmar_desktop/engine_bridge/host.hpp"
#include "quillmar_desktop/seams.hpp"

namespace weftline_async {
class Runtime;
}

namespace quillmar_desktop::shell {

struct SetupHooks {
  // The tray, send flow, update notice and notifier (the stand-ins until their work lands).
  std::function<Services(std::shared_ptr<ShellPort>, std::optional<std::filesystem::path>, const App*)> services =
      [](std::shared_ptr<ShellPort> shell, std::optional<std::filesystem::path> dir, const App* app) {
        return make_services(std::move(shell), std::move(dir), app);
      };
  // Starts the host task; by default `host::run` on the run time, its handle not kept.
  std::function<void(engine_bridge::host::HostParams, engine_bridge::BridgeContext,
                     weftline_async::Receiver<engine_bridge::BridgeRequest>, engine_bridge::host::HostRuntime)>
      start_host;
};

// Runs on the main thread before the page can invoke anything; `args` are the process's.
// Returns the application handle commands and window events reach everything through.
std::shared_ptr<App> setup(const std::shared_ptr<ShellPort>& shell, weftline_async::Runtime& runtime,
                           const std::vector<std::string>& args, SetupHooks hooks = {});

}  // namespace quillmar_desktop::shell
