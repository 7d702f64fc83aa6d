// The tray icon's PNG files. Status notifier hosts load an icon by name from the item's theme
// folder and reload it only when the name changes, so each (state, tint) has a file and a
// name of its own, written once per process into a folder only this user can reach.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillmar_desktop/tray/host.hpp"
#include "weftline_core/detail/fs_util.hpp"
#include "weftline_core/state/state.hpp"

namespace quillmar_desktop::shell {

// "<bundle id>-tray-<state>-<tint>", e.g. "app.quillmar.desktop-tray-idle-white".
std::string tray_icon_name(tray::IconState state, tray::Tint tint);

class TrayIconFiles {
 public:
  // Prepares <base>/<bundle id>/tray with mode 0700, base being $XDG_RUNTIME_DIR when it is
  // an absolute path to a folder, else the user's cache folder ($XDG_CACHE_HOME when
  // absolute, else $HOME/.cache). None, after logging why, when no folder can be made private:
  // a link, or a folder of another user, in place of either level is refused.
  static std::optional<TrayIconFiles> open(const weftline_core::state::EnvLookup& env);

  const std::filesystem::path& folder() const { return folder_; }

  // The icon name for (state, tint); its file is written the first time it is asked for.
  // None, after logging why, when the image is not 64 x 64 RGBA or the file cannot be written.
  std::optional<std::string> name_for(tray::IconState state, tray::Tint tint, const std::vector<std::uint8_t>& rgba);

 private:
  TrayIconFiles(std::filesystem::path folder, weftline_core::detail::Fd dir)
      : folder_(std::move(folder)), dir_(std::move(dir)) {}

  std::filesystem::path folder_;
  weftline_core::detail::Fd dir_;
  std::set<std::pair<tray::IconState, tray::Tint>> written_;
};

}  // namespace quillmar_desktop::shell
