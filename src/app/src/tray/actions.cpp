#include "quillmar_desktop/tray/actions.hpp"

namespace quillmar_desktop::tray {

void on_menu_event(const App&, std::string_view) {}

}  // namespace quillmar_desktop::tray
