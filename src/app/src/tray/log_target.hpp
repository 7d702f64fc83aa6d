// The log target of the tray's parts.
#pragma once

namespace quillmar_desktop::tray {

inline constexpr const char* kTarget = "quillmar_desktop::tray";

}  // namespace quillmar_desktop::tray
