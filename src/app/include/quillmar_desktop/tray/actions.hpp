// What the tray's menu items do. The shell calls `on_menu_event` on its main thread for every
// chosen item; anything slow runs as a task on the application's run time, so the call never
// waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar_desktop/app.hpp"

namespace quillmar_desktop::tray {

// Acts on the chosen item's id. Unknown ids, peer ids that are not peer ids, and states that
// are not there are ignored without a word.
void on_menu_event(const App& app, std::string_view id);

// Picks files and hands them to the send flow, for `target` or, without one, for the flow's
// own choice. Only raises the window while the engine is not running; answers "send-busy"
// while a send counts down, a choice is open or a tray picker is already open.
boost::asio::awaitable<void> send_file_task(App app, std::optional<std::string> target);

// Makes `peer_id` the default target, or clears the default when it already is; the tray is
// rebuilt either way.
boost::asio::awaitable<void> set_default_target_task(App app, std::string peer_id);

// Asks the engine to flip its clipboard-sync setting, then rebuilds the tray whatever came of
// it, so the check mark shows the engine's state again.
boost::asio::awaitable<void> switch_clipboard_task(std::shared_ptr<engine_bridge::EngineBridge> bridge,
                                                   std::shared_ptr<TrayState> tray, App app);

}  // namespace quillmar_desktop::tray
