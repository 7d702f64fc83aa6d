// The log targets of the shell's parts.
#pragma once

#include <string_view>

namespace quillmar_desktop::shell {

inline constexpr std::string_view kShellLog = "quillmar_desktop::shell";
inline constexpr std::string_view kTrayLog = "quillmar_desktop::tray";

}  // namespace quillmar_desktop::shell
