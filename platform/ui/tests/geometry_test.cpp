/*
 * Checks the geometry behind window placement with worked numbers: rectangle edges, rounding,
 * conversion between coordinate systems and the test for a frame that lies off the screens. Global
 * y grows upwards from the primary screen's bottom, while root and host y count down from a top
 * edge, so converting a rectangle has to account for its height as well as its origin. The lookup
 * of icon names is covered too.
 */
#include <gtest/gtest.h>

#include "desktop_space.h"
#include "geometry.h"
#include "screens.h"
#include "symbols.h"
#include "testing/fake_screens.h"

namespace pavrel::ui {
namespace {

TEST(Rect, ContainsItsMinimumEdgesButNotItsMaximumOnes) {
  const Rect r{154, 14, 30, 30};
  EXPECT_TRUE(r.contains({154, 14}));
  EXPECT_TRUE(r.contains({183.99, 43.99}));
  EXPECT_FALSE(r.contains({184, 20}));
  EXPECT_FALSE(r.contains({160, 44}));
  EXPECT_FALSE(r.contains({153.99, 20}));
  // Ten points go from each side: the origin moves by 10 and each length shrinks by 20, from 30 to
  // 10.
  EXPECT_EQ(r.inset(10), (Rect{164, 24, 10, 10}));
}

TEST(RoundToInt64, HalvesAwayFromZeroAndSaturates) {
  EXPECT_EQ(roundToInt64(0.5), 1);
  EXPECT_EQ(roundToInt64(-0.5), -1);
  EXPECT_EQ(roundToInt64(2.4999), 2);
  EXPECT_EQ(roundToInt64(-2.5), -3);
  // Casting a double this large straight to an integer is undefined in C++, so the limits must be
  // applied before the cast.
  EXPECT_EQ(roundToInt64(1e300), INT64_MAX);
  EXPECT_EQ(roundToInt64(-1e300), INT64_MIN);
}

TEST(DesktopSpace, RootAndGlobalCoordinatesMeetAtThePrimaryMonitor) {
  // A 1920 × 1080 primary at root (1280, 0), with a 1280 × 1024 monitor to its left.
  const DesktopSpace space(Rect{1280, 0, 1920, 1080});
  EXPECT_EQ(space.globalFromRoot(Rect{1280, 0, 1920, 1080}), (Rect{0, 0, 1920, 1080}));
  // Both tops are at root y 0, so the shorter monitor's bottom sits at 1080 - 1024 = 56 in global
  // coordinates.
  EXPECT_EQ(space.globalFromRoot(Rect{0, 0, 1280, 1024}), (Rect{-1280, 56, 1280, 1024}));
  EXPECT_EQ(space.globalFromRoot(Point{1300, 10}), (Point{20, 1070}));
  // A window's root position from its global frame, and back.
  const Rect frame{1028, 56, 236, 96};
  const Point root = space.rootOrigin(frame);
  // x is 1028 + 1280 = 2308; y is the primary's height less the frame's top, 1080 - (56 + 96) =
  // 928.
  EXPECT_EQ(root, (Point{2308, 928}));
  EXPECT_EQ(space.globalFromRoot(Rect{root.x, root.y, 236, 96}), frame);
  // Host coordinates then equal root coordinates relative to the primary's top-left.
  EXPECT_EQ(hostRectFromGlobal(frame, 1080), (Rect{root.x - 1280, root.y, 236, 96}));
}

TEST(HostCoordinates, CountDownFromThePrimaryScreensTop) {
  testing::FakeScreens screens;
  EXPECT_EQ(primaryTop(screens), 0);
  screens.list = {Screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}},
                  Screen{{1440, 0, 1920, 1200}, {1440, 0, 1920, 1200}}};
  EXPECT_EQ(primaryTop(screens), 900);
  // The host origin is the top left corner: 900 - (40 + 96) = 764.
  EXPECT_EQ(hostRectFromGlobal(Rect{1200, 40, 236, 96}, 900), (Rect{1200, 764, 236, 96}));
  EXPECT_EQ(hostPointFromGlobal(Point{5, 900}, 900), (Point{5, 0}));
  EXPECT_EQ(globalPointFromHost(Point{5, 0}, 900), (Point{5, 900}));
}

TEST(IsOffEveryScreen, OnlyAFrameThatOverlapsNoScreenIsOff) {
  // A primary 1280 × 800 and a 1024 × 768 to its right, its top 32 points lower.
  const std::vector<Screen> two{Screen{{0, 0, 1280, 800}, {0, 0, 1280, 768}},
                                Screen{{1280, 0, 1024, 768}, {1280, 0, 1024, 768}}};
  const std::vector<Screen> primaryOnly{two.front()};
  // An empty list makes no frame count as off, even one at negative coordinates.
  const std::vector<Screen> none;
  const struct {
    const char* what;
    Rect frame;
    const std::vector<Screen>& screens;
    bool off;
  } cases[] = {
      {"on the primary", {1028, 16, 236, 96}, two, false},
      {"on the second", {2052, 16, 236, 96}, two, false},
      {"the second gone", {2052, 16, 236, 96}, primaryOnly, true},
      {"across both, the second gone", {1200, 16, 236, 96}, primaryOnly, false},
      {"one point left on the primary", {1279, 16, 236, 96}, primaryOnly, false},
      {"touching the primary's right edge", {1280, 16, 236, 96}, primaryOnly, true},
      {"touching its top edge", {100, 800, 236, 96}, primaryOnly, true},
      {"above the second, beside the primary", {1400, 790, 236, 96}, two, true},
      {"left of everything", {-500, 100, 236, 96}, two, true},
      {"no screens at all", {-500, 100, 236, 96}, none, false},
  };
  // Overlap needs a shared area, not just a shared edge. The frame at (1400, 790) starts right of
  // the primary, which ends at 1280, and above the second screen's top at 768, so it is off both
  // although it lies within their common bounding box.
  for (const auto& c : cases) {
    EXPECT_EQ(isOffEveryScreen(c.frame, c.screens), c.off) << c.what;
  }
}

TEST(IconNameForSymbol, MapsTheOverlaySymbolsToSymbolicIcons) {
  EXPECT_EQ(iconNameForSymbol("pause.fill"), "media-playback-pause-symbolic");
  EXPECT_EQ(iconNameForSymbol("play.fill"), "media-playback-start-symbolic");
  EXPECT_EQ(iconNameForSymbol("stop.fill"), "media-playback-stop-symbolic");
  EXPECT_EQ(iconNameForSymbol("xmark"), "window-close-symbolic");
  EXPECT_EQ(iconNameForSymbol("arrow.up.left.and.arrow.down.right"), "view-fullscreen-symbolic");
  // The lookup is case-sensitive, and an unknown name gives an empty view.
  EXPECT_EQ(iconNameForSymbol("Pause.fill"), "");
  EXPECT_EQ(iconNameForSymbol("gear"), "");
}

}  // namespace
}  // namespace pavrel::ui
