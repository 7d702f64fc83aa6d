// The icon is drawn in a 256 x 256 design space (x right, y down), sampled 4 x 4 per pixel of
// the 64 x 64 image. Everything is computed in single precision so that every build draws
// the same bytes.
#include "quillmar_desktop/tray/icon.hpp"

#include <algorithm>
#include <cmath>

namespace quillmar_desktop::tray {

namespace {

// The directions of the arc's two round ends, seen from the glyph's centre.
constexpr float kArcFrom = -2.7924917f;
constexpr float kArcTo = -0.67104965f;
// How far from the circle of radius 88 the arc's round ends reach, with room for rounding.
constexpr float kRingReach = 14.5f;

float distance(float x, float y, float cx, float cy) {
  const float dx = x - cx;
  const float dy = y - cy;
  return std::sqrt(dx * dx + dy * dy);
}

// Within 4 units of the edge from (ax, ay) along (ex, ey); `t` is the unclamped projection.
bool near_edge(float gx, float gy, float t, float ax, float ay, float ex, float ey) {
  t = std::clamp(t, 0.0f, 1.0f);
  return distance(gx, gy, ax + ex * t, ay + ey * t) <= 4.0f;
}

bool same_sign(float a, float b, float c) { return (a >= 0 && b >= 0 && c >= 0) || (a <= 0 && b <= 0 && c <= 0); }

bool in_shackle(float gx, float gy) {
  if (gy < 83.0f || gy > 122.0f || std::abs(gx - 128.0f) > 23.0f) return false;
  if (gy < 106.0f) return std::abs(distance(gx, gy, 128.0f, 106.0f) - 16.0f) <= 6.5f;
  if (gy <= 122.0f) return std::abs(gx - 112.0f) <= 6.5f || std::abs(gx - 144.0f) <= 6.5f;
  return false;
}

bool in_body(float gx, float gy) {
  // A rounded rectangle around (128, 148), less the keyhole: a round top, a slot, a round foot.
  if (std::abs(gx - 128.0f) > 34.0f || std::abs(gy - 148.0f) > 27.0f) return false;
  const float qx = std::abs(gx - 128.0f) - 23.0f;
  const float qy = std::abs(gy - 148.0f) - 16.0f;
  const float ox = std::max(qx, 0.0f);
  const float oy = std::max(qy, 0.0f);
  const float d = std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - 10.0f;
  if (d > 0.0f) return false;
  if (distance(gx, gy, 128.0f, 141.005f) <= 7.5f) return false;
  if (gx >= 124.25f && gx <= 131.75f && gy >= 141.005f && gy <= 154.25f) return false;
  return distance(gx, gy, 128.0f, 154.25f) > 3.75f;
}

bool in_glyph(float gx, float gy) {
  return render_icon_shape(gx, gy) || render_icon_shape(256.0f - gx, 256.0f - gy) || in_shackle(gx, gy) ||
         in_body(gx, gy);
}

// The disc at the top right, with its symbol cut out.
bool in_badge(IconState state, float x, float y) {
  if (distance(x, y, 212.0f, 44.0f) > 44.0f) return false;
  if (state == IconState::Transferring) {
    if (x >= 206.0f && x <= 218.0f && y >= 22.0f && y <= 46.0f) return false;
    return !same_sign(-17.0f * (y - 46.0f) - 22.0f * (x - 229.0f), 22.0f * (x - 212.0f) - 17.0f * (y - 68.0f),
                      34.0f * (y - 46.0f));
  }
  if (x >= 206.0f && x <= 218.0f && y >= 20.0f && y <= 50.0f) return false;
  return distance(x, y, 212.0f, 60.0f) > 7.0f;
}

}  // namespace

bool render_icon_shape(float gx, float gy) noexcept {
  const float dx = gx - 128.0f;
  const float dy = gy - 128.0f;
  const float r = std::sqrt(dx * dx + dy * dy);
  // The arc and its round ends (radius 14, centred on the circle of radius 88) lie within 14
  // of that circle; farther out the direction does not matter and its arc tangent is skipped.
  if (std::abs(r - 88.0f) <= kRingReach) {
    const float theta = std::atan2(dy, dx);
    if (theta >= kArcFrom && theta <= kArcTo) {
      if (std::abs(r - 88.0f) <= 14.0f) return true;
    } else if (distance(gx, gy, 45.31f, 97.9f) <= 14.0f || distance(gx, gy, 196.92f, 73.28f) <= 14.0f) {
      return true;
    }
  }
  // Outside the head's box, grown by its rounding.
  if (gx < 167.0f || gx > 224.0f || gy < 47.0f || gy > 114.0f) return false;

  // The head: a triangle P1 (172.46, 90.76), P2 (213.88, 108.8), P3 (218.46, 52.23) ...
  const float e1 = 56.570004f * (gx - 213.88f) + 4.580002f * (gy - 108.8f);
  const float e2 = -18.04f * (gx - 172.46f) + 41.42f * (gy - 90.76f);
  const float e3 = -38.530003f * (gx - 218.46f) - 46.0f * (gy - 52.23f);
  if (same_sign(e1, e2, e3)) return true;

  // ... with its edges and corners rounded by 4 units.
  const float t23 = (4.580002f * (gx - 213.88f) - 56.570004f * (gy - 108.8f)) / 3221.1416f;
  if (near_edge(gx, gy, t23, 213.88f, 108.8f, 4.580002f, -56.570004f)) return true;
  const float t31 = (38.530003f * (gy - 52.23f) - 46.0f * (gx - 218.46f)) / 3600.561f;
  if (near_edge(gx, gy, t31, 218.46f, 52.23f, -46.0f, 38.530003f)) return true;
  const float t12 = (41.42f * (gx - 172.46f) + 18.04f * (gy - 90.76f)) / 2041.0579f;
  return near_edge(gx, gy, t12, 172.46f, 90.76f, 41.42f, 18.04f);
}

std::vector<std::uint8_t> render_icon(IconState state) {
  const bool badge = state == IconState::Transferring || state == IconState::Attention;
  const float strength = state == IconState::Idle ? 102.0f : 255.0f;
  std::vector<std::uint8_t> out(kIconBytes);  // R, G and B stay 0
  for (int py = 0; py < kIconSize; ++py) {
    for (int px = 0; px < kIconSize; ++px) {
      int covered = 0;
      for (int j = 0; j < 4; ++j) {
        const float y = static_cast<float>(4 * py + j) + 0.5f;
        for (int i = 0; i < 4; ++i) {
          const float x = static_cast<float>(4 * px + i) + 0.5f;
          const bool hit = badge ? in_glyph((x - 2.0f) / 0.78f, (y - 54.0f) / 0.78f) || in_badge(state, x, y)
                                 : in_glyph(x, y);
          covered += hit ? 1 : 0;
        }
      }
      const long alpha = std::lround(static_cast<float>(covered) * strength / 16.0f);
      out[static_cast<std::size_t>(py * kIconSize + px) * 4 + 3] = static_cast<std::uint8_t>(std::clamp(alpha, 0L, 255L));
    }
  }
  return out;
}

}  // namespace quillmar_desktop::tray
