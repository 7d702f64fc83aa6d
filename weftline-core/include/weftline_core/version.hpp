#pragma once
#include <string_view>

namespace weftline_core {
// The engine's version text.
inline constexpr std::string_view engine_version = "0.8.6";
}  // namespace weftline_core
