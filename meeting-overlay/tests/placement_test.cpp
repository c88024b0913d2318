#include <gtest/gtest.h>

#include "placement.h"
#include "testing/fake_screens.h"

namespace pavrel::meeting {
namespace {

using ui::Rect;

TEST(PanelFrame, CentresOnTheWorkAreaTwelveBelowItsTop) {
  const struct {
    Rect workArea;
    Rect frame;
  } cases[] = {
      {{0, 25, 1440, 875}, {480, 820, 480, 68}},
      {{0, 0, 1367, 800}, {444, 720, 480, 68}},       // 443.5 goes away from zero
      {{-1367, 0, 1367, 800}, {-924, 720, 480, 68}},  // -923.5 likewise
      {{0, 0, 1280, 800}, {400, 720, 480, 68}},
      {{0, 0.5, 1280, 799.25}, {400, 719.75, 480, 68}},  // y keeps its fraction
      {{0, 0, 480, 68}, {0, -12, 480, 68}},              // no screen
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panelFrame(c.workArea), c.frame) << c.workArea.x << "," << c.workArea.width;
  }
}

class WorkAreaTest : public ::testing::Test {
 protected:
  // A primary 1280 × 800 with a 30-point top bar, and a 1920 × 1080 to its left, lower.
  ui::Screen primary{{0, 0, 1280, 800}, {0, 0, 1280, 770}};
  ui::Screen left{{-1920, -280, 1920, 1080}, {-1920, -280, 1920, 1040}};
  ui::testing::FakeScreens screens;
  void SetUp() override {
    screens.list = {primary, left};
    screens.main = primary;
  }
};

TEST_F(WorkAreaTest, IsTheWorkAreaOfTheScreenUnderThePointer) {
  screens.pointer = {-100, 500};
  EXPECT_EQ(workAreaForPanel(screens), left.visibleFrame);
  screens.pointer = {100, 500};
  EXPECT_EQ(workAreaForPanel(screens), primary.visibleFrame);
}

TEST_F(WorkAreaTest, CountsTheTopEdgeAndTheLeftEdgeAsInside) {
  // The top row of pixels (y = maxY) and the left column belong to the screen; the bottom
  // edge and the right edge to the next one.
  screens.pointer = {0, 800};
  EXPECT_EQ(workAreaForPanel(screens), primary.visibleFrame);
  screens.pointer = {-1, 800};
  EXPECT_EQ(workAreaForPanel(screens), left.visibleFrame);
  screens.pointer = {-1920, -280};
  EXPECT_EQ(workAreaForPanel(screens), primary.visibleFrame);  // nowhere: the main screen
}

TEST_F(WorkAreaTest, FallsBackToTheMainScreenThenToThePanelItself) {
  screens.pointer = {5000, 5000};
  screens.main = left;
  EXPECT_EQ(workAreaForPanel(screens), left.visibleFrame);
  screens.list.clear();
  screens.main.reset();
  EXPECT_EQ(workAreaForPanel(screens), (Rect{0, 0, 480, 68}));
  EXPECT_EQ(panelFrame(workAreaForPanel(screens)), (Rect{0, -12, 480, 68}));
}

TEST_F(WorkAreaTest, APanelLeftOnNoScreenGoesToItsDefaultPlaceAndOnlyThen) {
  const Rect onLeft = panelFrame(left.visibleFrame);  // {-1164, 680, 480, 68}
  screens.pointer = {100, 500};
  EXPECT_EQ(frameAfterScreensChanged(onLeft, screens), std::nullopt);  // nothing went away
  screens.list = {primary};
  EXPECT_EQ(frameAfterScreensChanged(onLeft, screens), panelFrame(primary.visibleFrame));
  // Partly on the primary still: the user can reach it, so it stays.
  EXPECT_EQ(frameAfterScreensChanged(Rect{-400, 100, 480, 68}, screens), std::nullopt);
  // No monitor at all for a moment: nowhere better to go.
  screens.list.clear();
  screens.main.reset();
  EXPECT_EQ(frameAfterScreensChanged(onLeft, screens), std::nullopt);
}

}  // namespace
}  // namespace pavrel::meeting
