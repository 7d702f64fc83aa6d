#pragma once
// The fixed description the desktop shell is built from: identity, the one window, the page's
// content security policy, the commands the page may invoke and the window icon. Every value
// is a constant of the build.
#include <array>
#include <cstdint>
#include <string_view>

#include "quillmar_desktop/context/app_context_values.hpp"

namespace quillmar_desktop::context {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view package_name;
  std::string_view description;
  std::string_view bundle_id;
};

inline constexpr Identity identity{
    .product_name = "quillmar",
    .version = generated::version,
    .package_name = "quillmar-desktop",
    .description = "quillmar desktop app",
    .bundle_id = generated::bundle_id,
};

/** The version that "--version" prints and `app_version` answers. */
inline constexpr std::string_view app_version = identity.version;

/** The maker's settings, read from the same file by the web build. */
inline constexpr std::string_view site_host = generated::site_host;
inline constexpr std::string_view built_in_relay_url = generated::built_in_relay_url;
inline constexpr std::string_view support_address = generated::support_address;

struct WindowSpec {
  std::string_view label;
  std::string_view asset;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool visible;
};

inline constexpr WindowSpec main_window{
    .label = "main",
    .asset = "index.html",
    .title = "quillmar",
    .width = 1120,
    .height = 720,
    .min_width = 720,
    .min_height = 480,
    .visible = false,
};

/** Applied to every page response. */
inline constexpr std::string_view content_security_policy = generated::content_security_policy;

/** The commands the main window may invoke; nothing else is granted. */
inline constexpr auto access_list = generated::commands;
static_assert(access_list.size() == 52);

/** Whether a window with this label may invoke this command. */
bool command_allowed(std::string_view window_label, std::string_view command) noexcept;

inline constexpr int window_icon_size = 32;
/** The default window icon, 32 × 32 RGBA, row by row. */
const std::array<std::uint8_t, window_icon_size * window_icon_size * 4>& window_icon() noexcept;

}  // namespace quillmar_desktop::context
