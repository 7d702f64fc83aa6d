// The request loop: serves one engine connection. It subscribes to every event, rebuilds the
// snapshot, then takes requests, folds events and coalesces status refreshes until the
// connection is lost, the application exits or a device reset is to be carried out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillmar_desktop/engine_bridge/fold.hpp"
#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "quillmar_desktop/engine_bridge/sink.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_core/engine/engine.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/state/state.hpp"

namespace quillmar_desktop::engine_bridge {

// What the host shares with the rest of the application.
struct BridgeContext {
  std::shared_ptr<model::SharedSnapshot> snapshot;
  std::shared_ptr<model::SharedActivityLog> log;
  std::shared_ptr<EventSink> sink;
};

inline constexpr std::string_view kLogTarget = "quillmar_desktop::engine_bridge";

// The kinds the loop subscribes to, in this order.
inline constexpr std::array<std::uint64_t, 12> kSubscribedKinds{1, 4, 5, 6, 9, 11, 10, 7, 12, 2, 3, 8};

struct LoopLimits {
  std::chrono::milliseconds status_delay{500};
  fold::Limits fold{};
};

struct LoopOutcome {
  enum class Kind : std::uint8_t { Exit, Lost, ResetRequested };
  Kind kind = Kind::Lost;
  std::optional<ReplyTo<std::monostate>> exit_reply;
  // ResetRequested: the preview's confirmation, its form and the request's reply.
  std::optional<weftline_core::reset::ResetConfirmation> confirmation;
  bool keep_identity = false;
  std::optional<ReplyTo<ResetReply>> reset_reply;
};

struct LoopEnv {
  BridgeContext ctx;
  std::shared_ptr<weftline_async::Clock> clock;
  boost::asio::any_io_executor blocking_pool;
  weftline_core::state::EnvLookup env;
  bool embedded = false;  // an engine inside this application: reset previews may run
  LoopLimits limits{};
  // The engine inside this application, when there is one: private copies of an invitation.
  std::optional<weftline_core::engine::Engine> engine;
};

// The whole refresh: status, every peer page, relays, pairings, pending offers and settings.
// The first failure's text on error.
boost::asio::awaitable<std::expected<model::RefreshBundle, std::string>> collect_refresh(
    weftline_core::ipc::client::Client& client);

boost::asio::awaitable<LoopOutcome> request_loop(const LoopEnv& env, weftline_core::ipc::client::Client& client,
                                                 weftline_core::ipc::client::EventReceiver& events,
                                                 weftline_async::Receiver<BridgeRequest>& requests);

}  // namespace quillmar_desktop::engine_bridge
