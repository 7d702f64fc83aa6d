// Folders named by environment variables (XDG_*, HOME): only absolute values count, as the
// XDG base directory rules ask.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "weftline_core/state/state.hpp"

namespace quillmar_desktop {

// The variable's value as a path when it is set to an absolute path, else none.
inline std::optional<std::filesystem::path> absolute_var(const weftline_core::state::EnvLookup& env,
                                                         std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace quillmar_desktop
