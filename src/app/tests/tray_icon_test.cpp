#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "quillmar_desktop/tray/icon.hpp"

namespace {

namespace tray = quillmar_desktop::tray;
using tray::IconState;

constexpr IconState kStates[] = {IconState::Idle, IconState::Online, IconState::Transferring, IconState::Attention};

// The alpha of the pixel that holds the design point (x, y).
std::uint8_t alpha_at(const std::vector<std::uint8_t>& image, int x, int y) {
  return image[static_cast<std::size_t>((y / 4) * tray::kIconSize + x / 4) * 4 + 3];
}

TEST(TrayIcon, ImagesAreAlphaOnlyAndTheSameEachTime) {
  for (auto state : kStates) {
    SCOPED_TRACE(static_cast<int>(state));
    const auto image = tray::render_icon(state);
    ASSERT_EQ(image.size(), 16384u);
    EXPECT_EQ(image, tray::render_icon(state));
    int drawn = 0;
    for (std::size_t i = 0; i < image.size(); i += 4) {
      ASSERT_EQ(image[i] | image[i + 1] | image[i + 2], 0) << "pixel " << i / 4;
      drawn += image[i + 3] != 0;
    }
    EXPECT_GT(drawn, 200);  // a glyph, not an empty or full square
    EXPECT_LT(drawn, 3000);
    EXPECT_EQ(alpha_at(image, 250, 250), 0);
  }
}

TEST(TrayIcon, IdleIsTheOnlineShapeDimmed) {
  const auto idle = tray::render_icon(IconState::Idle);
  const auto online = tray::render_icon(IconState::Online);
  // Each count of covered samples c gives round(c * 102 / 16) idle and round(c * 255 / 16)
  // online; every pixel must show the same count in both.
  bool full = false;
  for (std::size_t i = 3; i < idle.size(); i += 4) {
    int c = 0;
    while (c <= 16 && std::lround(c * 255.0 / 16) != online[i]) ++c;
    ASSERT_LE(c, 16) << "online alpha " << int(online[i]);
    EXPECT_EQ(idle[i], std::lround(c * 102.0 / 16)) << "pixel " << i / 4;
    EXPECT_LE(idle[i], 102);
    full = full || online[i] == 255;
  }
  EXPECT_TRUE(full);
}

TEST(TrayIcon, ProbePixels) {
  struct Probe {
    IconState state;
    int x, y;
    int alpha;
  };
  const Probe probes[] = {
      // The keyhole's centre is open, the body below the slot is solid.
      {IconState::Online, 128, 141, 0},
      {IconState::Online, 128, 165, 255},
      {IconState::Idle, 128, 141, 0},
      {IconState::Idle, 128, 165, 102},
      // The badge: the arrow's bar is cut out, the disc below it is solid.
      {IconState::Transferring, 212, 34, 0},
      {IconState::Transferring, 212, 80, 255},
      {IconState::Transferring, 212, 58, 0},  // inside the arrow's head
      // The exclamation mark: dot and bar cut out of the disc.
      {IconState::Attention, 212, 60, 0},
      {IconState::Attention, 212, 30, 0},
      {IconState::Attention, 212, 80, 255},
      {IconState::Attention, 180, 44, 255},
      {IconState::Online, 128, 44, 255},  // the top of the upper arc
      {IconState::Online, 128, 212, 255},  // the bottom of the lower arc
      {IconState::Online, 128, 100, 0},  // inside the shackle's arch
  };
  std::vector<std::vector<std::uint8_t>> images;
  for (auto state : kStates) images.push_back(tray::render_icon(state));
  for (const auto& p : probes) {
    EXPECT_EQ(alpha_at(images[static_cast<std::size_t>(p.state)], p.x, p.y), p.alpha)
        << "state " << int(p.state) << " at " << p.x << "," << p.y;
  }
}

TEST(TrayIcon, UpperArrowShape) {
  struct Point {
    float x, y;
    bool in;
  };
  const Point points[] = {
      {128, 40, true},         // on the arc, straight up
      {128, 26, true},         // its outer edge, included
      {128, 25.9f, false},
      {128, 128, false},       // the centre
      {45.31f, 97.9f, true},   // the round end on the left
      {40, 160, false},        // below it, the lower arrow's side
      {200, 85, true},         // inside the head
      {218.46f, 48.5f, true},  // the head's tip, rounded by 4
      {218.46f, 47.5f, false},
      {240, 128, false},
  };
  for (const auto& p : points) EXPECT_EQ(tray::render_icon_shape(p.x, p.y), p.in) << p.x << "," << p.y;
}

}  // namespace
