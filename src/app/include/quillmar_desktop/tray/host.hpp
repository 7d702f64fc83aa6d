// What the tray needs of the desktop's indicator: created once from the first image, tooltip
// and menu, then updated piece by piece. The GTK shell implements it over a status notifier
// item; tests use a recording fake. Nothing here waits for the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_desktop/tray/icon.hpp"

namespace quillmar_desktop::tray {

// The colour the icon's alpha is painted in: white on the usual dark panels, black when a
// desktop reports a light scheme for its panel.
enum class Tint : std::uint8_t { White, Black };

// One item of the shell's menu, as `build_menu` makes it from the menu model. Labels are shown
// as typed: no mnemonics.
struct ShellItem {
  enum class Kind : std::uint8_t { Item, Check, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id;     // what a menu event carries; empty for submenus and separators
  std::string label;  // valid UTF-8
  bool enabled = true;
  bool checked = false;
  std::vector<ShellItem> children;  // a submenu's items
  friend bool operator==(const ShellItem&, const ShellItem&) = default;
};
using ShellMenu = std::vector<ShellItem>;

class TrayHost {
 public:
  virtual ~TrayHost() = default;

  // Main thread, once. Creates the indicator with the id "main" from this image, tooltip and
  // menu; every chosen item's id goes to `on_event` on the main thread. False, after logging
  // why, when there is no tray: no status notifier host, or the library failed.
  virtual bool create(IconState state, Tint tint, const std::vector<std::uint8_t>& rgba, const std::string& tooltip,
                      const ShellMenu& menu, std::function<void(std::string_view id)> on_event) = 0;

  // The tint the panel asks for now; the theme-change handling updates it before it asks for
  // a rebuild.
  virtual Tint tint() const = 0;

  // Any thread; each hands its work to the main thread and returns at once. Failures there are
  // logged and otherwise ignored.
  virtual void set_icon(IconState state, Tint tint, std::vector<std::uint8_t> rgba) = 0;
  virtual void set_menu(ShellMenu menu) = 0;
  virtual void set_tooltip(std::string text) = 0;
};

}  // namespace quillmar_desktop::tray
