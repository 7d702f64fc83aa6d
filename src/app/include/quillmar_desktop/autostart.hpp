// Start at login through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<bundle id>.desktop
// (or ~/.config/autostart), whose Exec starts this program with "--autostart".
#pragma once

#include <cstdint>
#include <filesystem>

#include "weftline_core/state/state.hpp"

namespace quillmar_desktop::autostart {

enum class Outcome : std::uint8_t { Done, Failed, NeedsApproval };

// Blocking. True when our entry exists and is enabled; anything odd reads as false.
bool get(const weftline_core::state::EnvLookup& env);

// Blocking. Writes the entry (enabled) or removes it (a missing entry is Done); `program` is
// this executable's absolute path. Failed when that path is not UTF-8 or holds a control
// character, or the entry cannot be written. NeedsApproval never occurs here.
Outcome set(bool enabled, const weftline_core::state::EnvLookup& env, const std::filesystem::path& program);

}  // namespace quillmar_desktop::autostart
