/*
 * Turns a click in the tray menu into its action. `on_menu_event` picks the action by the item's
 * id, does short work on the spot and spawns a task for whatever has to wait for a dialog, the
 * engine or a file. The tasks hold `App` by value, so its shared parts live until they finish.
 * Tasks that change a setting rebuild the menu at the end, so that it shows the real state.
 */
#include "quillmar_desktop/tray/actions.hpp"
#include "quillmar_desktop/tray/model.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "quillmar_desktop/seams.hpp"
#include "quillmar_desktop/send_flow/default_target.hpp"
#include "quillmar_desktop/send_flow/flow.hpp"
#include "quillmar_desktop/transfer_ui/pickers.hpp"
#include "quillmar_desktop/tray/clip_now.hpp"
#include "tray/log_target.hpp"
#include "weftline_async/task.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::tray {

namespace {

namespace model = engine_bridge::model;
void show_window(const App& app) {
  if (app.shell) app.shell->show_main_window();
}

void emit(const App& app, std::string_view event, const model::Json& payload) {
  auto text = model::dump(payload);
  if (app.shell && text) (void)app.shell->emit(event, std::move(*text));
}

// The peer id after `prefix` when `id` starts with it and the rest is a peer id.
std::optional<std::string> peer_after(std::string_view id, std::string_view prefix) {
  // "send-to:" followed by a valid 32-character id gives that id; an empty or malformed rest gives
  // nothing, and the click is ignored.
  if (!id.starts_with(prefix)) return std::nullopt;
  const auto peer = id.substr(prefix.size());
  if (!send_flow::is_peer_id(peer)) return std::nullopt;
  return std::string(peer);
}

// Clears the send flow's picking flag when the picker is done with, also when the task is
// aborted while the dialog is open: a stuck flag would turn every later tray send away.
class PickingFlag {
 public:
  // Create it only after `begin_picking` has returned true, as the destructor clears the flag
  // whoever set it. The flow has to outlive it.
  explicit PickingFlag(SendFlow& flow) : flow_(flow) {}
  PickingFlag(const PickingFlag&) = delete;
  PickingFlag& operator=(const PickingFlag&) = delete;
  ~PickingFlag() { flow_.end_picking(); }

 private:
  SendFlow& flow_;
};

// The id is read first and checked again by `cancel_send`, so a send that ends in between is left
// alone, and so is a newer one.
void cancel_pending_send(const App& app) {
  if (!app.send) return;
  if (auto id = app.send->pending_send_id()) app.send->cancel_send(app, *id);
}

void switch_clipboard(const App& app) {
  if (!app.tray) return;
  // Without a snapshot that carries settings there is nothing to switch, and the click does
  // nothing.
  const bool has_settings =
      app.tray->with_snapshot([](const model::EngineSnapshot* s) { return s && s->settings.has_value(); });
  if (!has_settings || !app.bridge) return;
  (void)weftline_async::spawn(app.executor, switch_clipboard_task(app.bridge, app.tray, app));
}

// Works out the target first and claims the busy flag last, so a click without a target does not
// leave the flag set.
void send_clipboard(const App& app) {
  if (!app.tray || !app.send || !app.bridge) return;
  // The default target is read under the tray's snapshot lock, so the two agree; this is the
  // one place those locks nest, always in this order.
  auto to = app.tray->with_snapshot([&](const model::EngineSnapshot* s) {
    const auto target = app.send->default_target();
    return s ? clipboard_target(*s, target.default_peer) : std::nullopt;
  });
  if (!to) {
    app.tray->force_rebuild();  // shows the item disabled again
    return;
  }
  bool idle = false;
  // Just one clipboard send runs at a time: a click that finds the flag already set is dropped.
  if (!app.tray->clip_now_busy.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
  (void)weftline_async::spawn(app.executor, clip_now::run(app.bridge, app.tray, app, std::move(*to)));
}

void attention(const App& app, std::string_view key) {
  show_window(app);
  emit(app, "tray-attention", model::Json(std::string(key)));
}

}  // namespace

// Exact ids are compared in full, and ids that carry a value are matched by prefix.
void on_menu_event(const App& app, std::string_view id) {
  constexpr std::string_view kSendTo = "send-to:";
  constexpr std::string_view kDefaultTarget = "default-target:";
  constexpr std::string_view kAttention = "attention:";
  if (id == "open") {
    show_window(app);
  } else if (id == "quit") {
    if (app.shell) app.shell->request_exit();
  } else if (id == "send-file") {
    (void)weftline_async::spawn(app.executor, send_file_task(app, std::nullopt));
  } else if (id.starts_with(kSendTo)) {
    if (auto peer = peer_after(id, kSendTo))
      (void)weftline_async::spawn(app.executor, send_file_task(app, std::move(peer)));
  } else if (id.starts_with(kDefaultTarget)) {
    if (auto peer = peer_after(id, kDefaultTarget))
      (void)weftline_async::spawn(app.executor, set_default_target_task(app, std::move(*peer)));
  } else if (id == "cancel-send") {
    cancel_pending_send(app);
  } else if (id == "clipboard-sync") {
    switch_clipboard(app);
  } else if (id == "send-clipboard") {
    send_clipboard(app);
  } else if (id.starts_with(kAttention)) {
    // The rest of the id is passed on unchecked: "attention:x" emits "x" as the payload.
    attention(app, id.substr(kAttention.size()));
  }
  // "status", "attached" and anything else: nothing.
}

// Opens the file picker and hands the chosen files to the send flow. Outside the running phase it
// just shows the window.
boost::asio::awaitable<void> send_file_task(App app, std::optional<std::string> target) {
  if (!app.send || !app.bridge) co_return;
  if (app.bridge->snapshot().phase != model::Phase::Running) {
    show_window(app);
    co_return;
  }
  auto& flow = *app.send;
  // `begin_picking` has to come last because it sets the flag: tested earlier, it would leave the
  // flag set when another condition turns the send away.
  if (flow.has_pending_send() || flow.has_choice() || !flow.begin_picking()) {
    emit(app, "send-busy", nullptr);
    show_window(app);
    co_return;
  }
  std::vector<std::filesystem::path> files;
  {
    // The inner scope clears the flag as soon as the dialog is answered, before the send starts.
    PickingFlag picking(flow);
    auto pick = transfer_ui::pick_files(app);
    files = co_await std::move(pick);
  }
  // An empty list means the dialog was cancelled or no shell was there to open it.
  if (files.empty()) co_return;
  auto start = flow.start_send(app, std::move(files), std::move(target), 0);
  co_await std::move(start);
}

// Works as a toggle: with A as the default, choosing A clears it and choosing B sets B.
boost::asio::awaitable<void> set_default_target_task(App app, std::string peer_id) {
  const auto current = app.send ? app.send->default_target() : send_flow::DefaultTarget{};
  // Choosing the checked entry clears the default.
  std::optional<std::string> choice;
  if (current.default_peer != peer_id) choice = std::move(peer_id);
  auto outcome = send_flow::DefaultTargetOutcome::Unavailable;
  if (app.send) {
    auto set = app.send->set_default_target(app, std::move(choice));
    outcome = co_await std::move(set);
  }
  if (outcome != send_flow::DefaultTargetOutcome::Done)
    weftline_log::warn(kTarget, "the default target could not be changed");
  // Rebuilt after a failure too, so the check mark follows the stored default and not the click.
  if (app.tray) app.tray->force_rebuild();
}

// Asks the engine to toggle instead of sending a value worked out from the menu, which may be out
// of date. The menu is rebuilt whether or not the engine agreed.
boost::asio::awaitable<void> switch_clipboard_task(std::shared_ptr<engine_bridge::EngineBridge> bridge,
                                                   std::shared_ptr<TrayState> tray, App /*app*/) {
  if (bridge) {
    auto toggle = bridge->clipboard_settings(engine_bridge::clipboard::ToggleClipboardSync{});
    auto reply = co_await std::move(toggle);
    if (!reply) weftline_log::warn(kTarget, "the clipboard switch of the tray was refused");
  }
  if (tray) tray->force_rebuild();
}

}  // namespace quillmar_desktop::tray
