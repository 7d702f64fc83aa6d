// The desktop's tray: a status notifier item (libayatana-appindicator) whose menu is exported
// over dbusmenu, and the tint its icon is painted in.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "quillmar_desktop/tray/host.hpp"

namespace quillmar_desktop::shell {

// The tray host of the GTK shell. `create` runs on the main thread; everything else may be
// called from any thread.
std::shared_ptr<tray::TrayHost> make_tray_indicator();

// The tint for a desktop (XDG_CURRENT_DESKTOP, a colon-separated list) and the settings
// portal's org.freedesktop.appearance color-scheme (0 no preference, 1 dark, 2 light): black
// only when a desktop other than GNOME prefers light. GNOME's top bar stays dark whatever the
// scheme, and without an explicit "light" the usual dark panel is assumed.
tray::Tint tray_tint_for(std::string_view current_desktop, std::uint32_t color_scheme) noexcept;

// The theme-change hook: records the color-scheme value the settings portal sent (a "u",
// possibly wrapped in variants; anything else is ignored), so that every indicator's `tint()`
// answers from it. Call it before asking the tray to rebuild. Any thread.
void note_portal_color_scheme(GVariant* value);

}  // namespace quillmar_desktop::shell
