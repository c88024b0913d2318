/*
 * Plays pointer input on the view and checks the events written to standard output and where the
 * fake panel ends up. A test shows the panel, presses at a point in the view, drags and releases.
 * The drag and release calls pass an empty point, because the movement is taken from the global
 * pointer in the fake screens. press() stores the starting point that dragBy() measures from, so
 * it has to come first.
 */
#include <gtest/gtest.h>

#include "overlay_fixture.h"

namespace pavrel::overlay {
namespace {

using testing::boundsLine;
using Target = OverlayView::HoverTarget;

// The pause button covers x from 154 up to but not including 184, and y from 14 up to but not
// including 44. So 183.9 hits it while 184 falls in the gap before the stop button at 190.
TEST(HoverTarget, ButtonRectanglesIncludeTheirLeftAndBottomEdgesOnly) {
  ui::testing::FakeScreens screens;
  ui::testing::FakeSymbols symbols;
  OverlayView view(screens, symbols);
  const std::vector<std::pair<ui::Point, std::optional<Target>>> cases = {
      {{154, 20}, Target::pause},      {{184, 20}, std::nullopt},    {{183.9, 43.9}, Target::pause},
      {{160, 44}, std::nullopt},       {{160, 14}, Target::pause},   {{190, 14}, Target::stop},
      {{220, 30}, std::nullopt},       {{182, 63}, Target::restore}, {{202, 70}, std::nullopt},
      {{204, 82.9}, Target::collapse}, {{100, 80}, std::nullopt},    {{30, 30}, std::nullopt},
  };
  for (const auto& [point, target] : cases) {
    EXPECT_EQ(view.hoverTarget(point), target) << point.x << "," << point.y;
  }
  view.setForm(OverlayForm::collapsed);
  // The point that hit the pause button hits nothing here, because the collapsed form has no
  // buttons.
  EXPECT_EQ(view.hoverTarget({160, 20}), std::nullopt);
}

// The panel placed at host (500, 300) on the fixture's 1280 × 800 screen, pointer events in
// view coordinates; the global pointer follows each event as it would on screen.
class OverlayPointerTest : public ::testing::Test, public testing::OverlayFixture {
 protected:
  // Only the first call in a test places the panel, at frame y 800 - 300 - 96 = 404 expanded or
  // 444 collapsed. Later calls ignore x and y and just change the form.
  void show(const char* form) {
    send(std::string(R"({"command":"state","status":"recording","x":500,"y":300,"form":")") + form +
         "\"}");
  }
  OverlayView& view() { return controller.view(); }
  ui::Point global(ui::Point local) {
    const ui::Rect frame = panel()->frame();
    return {frame.x + local.x, frame.y + local.y};
  }

  // Each returns what was written to standard output meanwhile.
  std::string press(ui::Point local) {
    pressGlobal_ = screens.pointer = global(local);
    return capture([&] { view().pointerDown(local); });
  }
  // Moves the pointer to the press position plus (dx, dy), in global points (y upwards).
  std::string dragBy(double dx, double dy) {
    // Offsets count from the press and do not add up: dragBy(-100, 20) and then dragBy(-200, 100)
    // leaves the pointer at (-200, 100) from the press.
    screens.pointer = {pressGlobal_.x + dx, pressGlobal_.y + dy};
    return capture([&] { view().pointerDragged({}); });
  }
  std::string release() {
    return capture([&] { view().pointerUp({}); });
  }

 private:
  template <typename F>
  std::string capture(F action) {
    pavrel::testing::FdCapture out(STDOUT_FILENO);
    action();
    return out.finish();
  }
  ui::Point pressGlobal_;
};

TEST_F(OverlayPointerTest, ButtonsWriteTheirEventAtThePressAndChangeNothing) {
  show("expanded");
  struct Case {
    ui::Point point;
    const char* status;
    const char* event;
  };
  for (const Case& c : {Case{{160, 20}, "recording", "{\"action\":\"pause\"}\n"},
                        Case{{160, 20}, "paused", "{\"action\":\"resume\"}\n"},
                        Case{{200, 30}, "recording", "{\"action\":\"stop\"}\n"},
                        Case{{190, 70}, "recording", "{\"action\":\"restore\"}\n"},
                        Case{{210, 70}, "paused", "{\"action\":\"collapse\"}\n"},
                        Case{{30, 30}, "recording", ""},    // the timer
                        Case{{187, 30}, "recording", ""},   // between the buttons
                        Case{{2, 50}, "recording", ""}}) {  // the transparent frame
    // Sets the status for this case; the first button writes pause while recording and resume
    // while paused.
    send(std::string(R"({"command":"state","form":"expanded","status":")") + c.status + "\"}");
    const OverlayStatus status = view().status();
    EXPECT_EQ(press(c.point), c.event) << c.point.x << "," << c.point.y;
    // None of these presses drags the panel.
    EXPECT_EQ(dragBy(-100, 50), "");
    EXPECT_EQ(release(), "");
    EXPECT_EQ(panel()->frame().origin(), (ui::Point{500, 404}));
    // A press only tells the host. Status and form stay as they are until the host sends a new
    // state.
    EXPECT_EQ(view().status(), status);
    EXPECT_EQ(view().form(), OverlayForm::expanded);
  }
}

TEST_F(OverlayPointerTest, DraggingTheHeaderMovesThePanelAndReportsItOnRelease) {
  show("expanded");
  EXPECT_EQ(press({100, 80}), "");
  EXPECT_EQ(dragBy(-100, 20), "");
  EXPECT_EQ(dragBy(-200, 100), "");
  EXPECT_EQ(panel()->frame().origin(), (ui::Point{300, 504}));
  // From (500, 404) the drag by (-200, 100) ends at frame (300, 504), which the host sees as y 800
  // - 504 - 96 = 200. It is reported once, at the release, and not for each step.
  EXPECT_EQ(release(), boundsLine("moved", 300, 200, 236, 96));

  // A press and release on the header without moving writes nothing.
  EXPECT_EQ(press({100, 80}), "");
  EXPECT_EQ(release(), "");
  EXPECT_EQ(panel()->frame().origin(), (ui::Point{300, 504}));
}

TEST_F(OverlayPointerTest, ThePressTurnsIntoADragOnlyBeyondFourPoints) {
  struct Case {
    double dx;
    double dy;
    bool drags;
  };
  // Each axis is compared on its own: (4, -4) is about 5.7 points away in a straight line but
  // still counts as a click, while 4.5 on one axis alone is a drag.
  for (const Case& c : {Case{3, 0, false}, Case{4, -4, false}, Case{0, 4.5, true}, Case{5, 0, true},
                        Case{-5, -5, true}}) {
    show("collapsed");
    // Puts the panel back by hand, since a drag in an earlier case may have moved it and show()
    // does not place it again.
    panel()->rect = {500, 444, 56, 56};
    press({28, 28});
    dragBy(c.dx, c.dy);
    if (c.drags) {
      EXPECT_EQ(panel()->frame().origin(), (ui::Point{500 + c.dx, 444 + c.dy})) << c.dx;
      const auto moved = parseCommandLine(release());
      ASSERT_TRUE(moved) << c.dx;
      EXPECT_EQ((*moved)["action"], "moved");
      EXPECT_EQ((*moved)["x"], ui::roundToInt64(500 + c.dx));
    } else {
      EXPECT_EQ(panel()->frame().origin(), (ui::Point{500, 444})) << c.dx;
      EXPECT_EQ(release(), "{\"action\":\"expand\"}\n") << c.dx;
    }
    EXPECT_EQ(view().form(), OverlayForm::collapsed);
  }
}

TEST_F(OverlayPointerTest, ADragStaysADragWhenThePointerComesBack) {
  show("collapsed");
  press({28, 28});
  dragBy(30, 0);
  // (1, 1) is back within four points of the press, yet the panel still follows, and the release
  // reports a move instead of an expand.
  dragBy(1, 1);
  EXPECT_EQ(panel()->frame().origin(), (ui::Point{501, 445}));
  EXPECT_EQ(release(), boundsLine("moved", 501, 299, 56, 56));
}

TEST_F(OverlayPointerTest, NoExpandWhenTheHostExpandedBeforeTheRelease) {
  show("collapsed");
  press({28, 28});
  // The press began on the bubble, but the form at the release decides: the panel is already
  // expanded, so asking for it again would be pointless.
  show("expanded");
  EXPECT_EQ(release(), "");
}

TEST_F(OverlayPointerTest, HoverFollowsThePointerAndLeavesWithIt) {
  show("expanded");
  view().pointerMoved({160, 20});
  EXPECT_EQ(view().hoveredTarget(), Target::pause);
  view().pointerMoved({100, 80});
  EXPECT_EQ(view().hoveredTarget(), std::nullopt);
  view().pointerMoved({200, 20});
  // Leaving the view clears the target by itself, without a move to an empty spot first.
  view().pointerExited();
  EXPECT_EQ(view().hoveredTarget(), std::nullopt);
}

}  // namespace
}  // namespace pavrel::overlay
