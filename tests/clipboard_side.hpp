// A clipboard engine on one side of an engine pair: over that side's hub and state.db, with
// the X display it is given, fed the hub's events through the pair's tap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_pair.hpp"
#include "weftline_core/clipboard/engine.hpp"
#include "weftline_core/clipboard/native.hpp"
#include "weftline_core/transfer/model.hpp"

namespace weftline_test::pair {

struct ClipboardSide {
  std::optional<weftline_core::clipboard::ClipboardEngine> engine;
  std::optional<weftline_async::Receiver<weftline_core::clipboard::ClipboardEvent>> events;
  std::shared_ptr<weftline_core::clipboard::ClipboardRuntime> runtime =
      std::make_shared<weftline_core::clipboard::ClipboardRuntime>();
  std::vector<weftline_async::TaskHandle<void>> tasks;

  // Builds and starts the engine, on `display` or with no system clipboard at all; false when the
  // stored clock cannot be read.
  bool attach(weftline_async::Runtime& rt, const std::shared_ptr<weftline_async::Clock>& clock, Engine& node,
              const std::optional<std::string>& display) {
    namespace clip = weftline_core::clipboard;
    auto store = std::make_shared<clip::SqliteClipboardStore>(node.db);
    auto core = clip::ClipboardCore::with_capacity(node.id, store, store,
                                                   weftline_core::transfer::model::system_clock(), clip::kRecentIds);
    if (!core) return false;
    auto [e, rx] = clip::ClipboardEngine::start_with(std::make_shared<clip::HubRoad>(node.handle()), std::move(*core),
                                                     nullptr, display ? clip::NativeBackend::open(*display) : nullptr, runtime,
                                                     rt.blocking_executor(), clock, rt.executor());
    engine.emplace(e);
    events.emplace(std::move(rx));
    for (auto& t : e.start_backend()) tasks.push_back(weftline_async::spawn(rt.executor(), std::move(t)));
    std::lock_guard lock(node.tap->m);
    node.tap->f = [e](weftline_core::session::hub::AppEvent& ev) { return e.on_hub_event(ev); };
    return true;
  }

  // Stops the engine and its tasks and takes it off the tap.
  void detach(weftline_async::Runtime& rt, Engine& node) {
    {
      std::lock_guard lock(node.tap->m);
      node.tap->f = nullptr;
    }
    if (engine) weftline_async::block_on(rt.executor(), engine->stop());
    for (auto& t : tasks) t.abort();
    tasks.clear();
  }
};

}  // namespace weftline_test::pair
