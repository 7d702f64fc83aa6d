// The tray icon, drawn in code: two curved arrows around a padlock, dimmed while idle, shrunk
// beside a badge while files move or something needs the user.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace quillmar_desktop::tray {

enum class IconState : std::uint8_t { Idle = 0, Online = 1, Transferring = 2, Attention = 3 };

inline constexpr int kIconSize = 64;
inline constexpr std::size_t kIconBytes = kIconSize * kIconSize * 4;

// The 64 x 64 RGBA image of a state (16,384 bytes, rows top to bottom); R, G and B are 0,
// only the alpha carries the drawing.
std::vector<std::uint8_t> render_icon(IconState state);

// Whether a point in glyph units lies in the upper arrow.
bool render_icon_shape(float gx, float gy) noexcept;

}  // namespace quillmar_desktop::tray
