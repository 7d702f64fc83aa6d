// What choosing an item of the tray menu does.
#pragma once

#include <string_view>

#include "quillmar_desktop/app.hpp"

namespace quillmar_desktop::tray {

// Main thread: the id of the chosen item (`MenuAction::id`).
void on_menu_event(const App& app, std::string_view id);

}  // namespace quillmar_desktop::tray
