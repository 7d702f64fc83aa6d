// The bridge host: the one long-lived task through which the application reaches the engine.
// Each cycle shows the starting form, starts the engine here or finds a daemon of the same
// user, serves the connection (riding out a daemon that goes away) and, when a start fails,
// runs the failed phase until the user retries or the application exits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillmar_desktop/engine_bridge/embedded.hpp"
#include "quillmar_desktop/engine_bridge/loop.hpp"
#include "weftline_core/state/state.hpp"

namespace quillmar_desktop::engine_bridge::host {

inline constexpr std::string_view kClientName = "weftline-desktop/0.8.6";

// The five host parameters, as the set-up fills them.
struct HostParams {
  std::string client_name{kClientName};
  std::chrono::steady_clock::duration probe_window = std::chrono::seconds(10);
  std::chrono::steady_clock::duration reconnect_base = std::chrono::seconds(1);
  weftline_core::state::EnvLookup env;
  bool open_clipboard = true;
};

// Fixed steps that tests may shrink.
struct HostLimits {
  std::chrono::steady_clock::duration probe_interval = std::chrono::milliseconds(250);
  std::uint64_t reconnect_cap = 15;  // the largest multiple of the base delay
  LoopLimits loop{};
  weftline_core::ipc::client::Limits client{};
};

// Where the host runs.
struct HostRuntime {
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking_pool;
  std::shared_ptr<weftline_async::Clock> clock;
  uid_t uid = 0;
  std::function<std::shared_ptr<weftline_core::engine::seams::ClipboardBackend>()> open_clipboard_backend;
  HostLimits limits{};
};

// The delay before reconnection attempt `n` (from 1): base × min(2^(n-1), cap), saturating.
std::chrono::steady_clock::duration reconnect_delay(std::chrono::steady_clock::duration base, std::uint32_t n,
                                                    std::uint64_t cap);

// Runs until Shutdown (answered before it returns) or the request channel closes.
boost::asio::awaitable<void> run(HostParams params, BridgeContext ctx, weftline_async::Receiver<BridgeRequest> requests,
                                 HostRuntime rt);

}  // namespace quillmar_desktop::engine_bridge::host
