// A scripted engine that answers what the bridge's request loop asks while it comes up, and the
// request loop running over an in-process client to it: the cheapest real path a desktop request
// takes, for benchmarks that weigh a command against the bare bridge round trips it makes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "quillmar_desktop/engine_bridge/loop.hpp"
#include "scripted_engine.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_protocol/ipc/settings_params.hpp"

namespace bench_rig {

namespace bridge = quillmar_desktop::engine_bridge;
namespace ts = weftline_core::test_support;

struct ScriptedRig {
  using Value = weftline_protocol::cbor::Value;
  using Outcome = weftline_core::ipc::DispatchOutcome;

  weftline_async::Runtime rt;
  std::shared_ptr<weftline_async::SystemClock> clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  std::shared_ptr<ts::ScriptedEngine> engine = ts::ScriptedEngine::create(clock);

  // A handler that answers every call with one value.
  static ts::ScriptedEngine::Handler answer(Value value) {
    return [value](ts::ScriptedEngine::Session&, weftline_protocol::ipc::MapEntries) -> boost::asio::awaitable<Outcome> {
      co_return std::optional<Value>(value);
    };
  }

  ScriptedRig() {
    engine->on(10, answer(Value::map({{1, Value::array({})}})));
    engine->on(70, answer(Value::array({})));
    engine->on(24, answer(Value::array({})));
    engine->on(31, answer(Value::map({{1, Value::array({})}})));
    engine->on(3, answer(Value::map({{1, weftline_protocol::ipc::settings_map_to_value({})}})));
  }
};

// The bridge handle and its request loop over the rig; running once the constructor returns.
class RunningBridge {
 public:
  explicit RunningBridge(ScriptedRig& rig) : rig_(rig) {
    auto [tx, rx] = weftline_async::unbounded_channel<bridge::BridgeRequest>();
    handle_.emplace(ctx_.snapshot, ctx_.log, std::move(tx), rig.clock);
    task_ = weftline_async::spawn(
        rig.rt.executor(),
        [](ScriptedRig* r, bridge::BridgeContext c,
           weftline_async::Receiver<bridge::BridgeRequest> requests) -> boost::asio::awaitable<bridge::LoopOutcome> {
          auto attached = weftline_core::ipc::client::Client::attach_local(r->engine->open(), r->rt.executor(), r->clock);
          auto hello = attached.client.hello("bench");
          (void)co_await std::move(hello);
          bridge::LoopEnv env{c, r->clock, r->rt.blocking_executor(), {}, false, {}};
          auto loop = bridge::request_loop(env, attached.client, attached.events, requests);
          co_return co_await std::move(loop);
        }(&rig, ctx_, std::move(rx)));
    while (ctx_.snapshot->snapshot().phase != bridge::model::Phase::Running)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~RunningBridge() {
    weftline_async::block_on(rig_.rt.executor(), handle_->shutdown());
    (void)weftline_async::block_on(rig_.rt.executor(), task_.join());
  }

  RunningBridge(const RunningBridge&) = delete;
  RunningBridge& operator=(const RunningBridge&) = delete;

  bridge::EngineBridge& handle() { return *handle_; }

 private:
  ScriptedRig& rig_;
  bridge::SinkPorts ports_;
  bridge::BridgeContext ctx_{std::make_shared<bridge::model::SharedSnapshot>(),
                             std::make_shared<bridge::model::SharedActivityLog>(),
                             std::make_shared<bridge::PortSink>(ports_)};
  std::optional<bridge::EngineBridge> handle_;
  weftline_async::TaskHandle<bridge::LoopOutcome> task_;
};

}  // namespace bench_rig
