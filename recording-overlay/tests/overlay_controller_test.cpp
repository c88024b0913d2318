/*
 * Sends JSON command lines to the controller and compares what it writes to standard output, the
 * fake panel's frame and the view's fields with expected values. Frames have y pointing up, while
 * the host counts y down from the top of the first screen, so host y is that screen's height minus
 * the frame's y and height. The first accepted state makes and places the panel; later commands
 * act on that same panel, so the order of the send() calls within a test matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "overlay_fixture.h"

namespace pavrel::overlay {
namespace {

using testing::boundsLine;

// Has no x, y, elapsedMs or locale, so it serves both for default placement and for a later state
// that must leave the position alone.
constexpr const char* kRecordingExpanded =
    R"({"command":"state","status":"recording","form":"expanded"})";

class OverlayControllerTest : public ::testing::Test, public testing::OverlayFixture {};

TEST_F(OverlayControllerTest, FirstStateShowsThePanelBottomRightOfTheScreenUnderThePointer) {
  // The pointer on a second screen to the right of the primary, with a dock on its right.
  useScreens({ui::Screen{{0, 0, 1280, 800}, {0, 0, 1280, 800}},
              ui::Screen{{1280, -100, 1000, 900}, {1280, -100, 950, 870}}});
  screens.pointer = {1500, 0};
  // The panel sits 16 points inside the area the dock leaves free: x is 1280 + 950 - 236 - 16 =
  // 1978 and the frame's y is -100 + 16 = -84. The host's y is measured from the top of the first
  // screen, not the second: 800 - (-84 + 96) = 788.
  EXPECT_EQ(send(kRecordingExpanded), boundsLine("bounds", 1978, 788, 236, 96));
  ASSERT_NE(panel(), nullptr);
  EXPECT_EQ(panel()->frame(), (ui::Rect{1978, -84, 236, 96}));
  EXPECT_TRUE(panel()->visible);
  EXPECT_TRUE(controller.positioned());
  EXPECT_EQ(controller.view().window(), panel());
}

TEST_F(OverlayControllerTest, FirstStateWithHostPointPlacesTheTopLeftCornerThere) {
  EXPECT_EQ(send(R"({"command":"state","status":"paused","form":"collapsed","x":100,"y":50})"),
            boundsLine("bounds", 100, 50, 56, 56));
  // Host y 50 is the top edge, so the frame's bottom is 800 - 50 - 56 = 694.
  EXPECT_EQ(panel()->frame(), (ui::Rect{100, 694, 56, 56}));
}

TEST_F(OverlayControllerTest, OnlyTheFirstStatePlacesThePanelAndPositionMovesItSilently) {
  // A position before the first state neither makes a panel nor is remembered: the state after it
  // still goes to the default corner.
  EXPECT_EQ(send(R"({"command":"position","x":5,"y":5})"), "");
  EXPECT_EQ(panel(), nullptr);

  // The default corner on the fixture's screen: x is 1280 - 236 - 16 = 1028, the frame's y is 40 +
  // 16 = 56 above the dock, and the host's y is 800 - 56 - 96 = 648.
  EXPECT_EQ(send(kRecordingExpanded), boundsLine("bounds", 1028, 648, 236, 96));
  EXPECT_EQ(send(R"({"command":"state","status":"recording","form":"expanded","x":1,"y":2})"),
            boundsLine("bounds", 1028, 648, 236, 96));
  // A position needs both coordinates as whole numbers. If one is absent, a string or fractional,
  // the other is not applied either, so x stays 1028 and not 7.
  for (const char* partial :
       {R"({"command":"position","x":7})", R"({"command":"position","x":7,"y":"8"})",
        R"({"command":"position","x":7,"y":8.5})"}) {
    EXPECT_EQ(send(partial), "") << partial;
    EXPECT_EQ(panel()->frame().origin(), (ui::Point{1028, 56})) << partial;
  }
  // A number written as 0.0 is whole and therefore accepted. Host y 0 puts the panel's top at the
  // screen's top: 800 - 0 - 96 = 704.
  EXPECT_EQ(send(R"({"command":"position","x":-300,"y":0.0})"), "");
  EXPECT_EQ(panel()->frame(), (ui::Rect{-300, 704, 236, 96}));
  EXPECT_EQ(factory.made.size(), 1u);
}

TEST_F(OverlayControllerTest, StateFieldsReachTheViewWithTheirDefaults) {
  send(
      R"({"command":"state","status":"paused","form":"expanded","elapsedMs":-5000,"locale":"en"})");
  EXPECT_EQ(controller.view().status(), OverlayStatus::paused);
  // The view keeps a negative time as it was sent; only the timer's text turns it into 00:00.
  EXPECT_EQ(controller.view().elapsedMs(), -5000);
  EXPECT_EQ(controller.view().locale(), "en");
  // No locale goes back to "tw"; a fractional or string number counts as absent.
  for (const char* line :
       {R"({"command":"state","status":"recording","form":"expanded","elapsedMs":1500.5})",
        R"({"command":"state","status":"recording","form":"expanded","elapsedMs":"1500",
            "locale":7})"}) {
    // Set to something other than 0 first, so that the 0 below must come from the state and is not
    // just left over.
    controller.view().setElapsedMs(99);
    send(line);
    EXPECT_EQ(controller.view().elapsedMs(), 0) << line;
    EXPECT_EQ(controller.view().locale(), "tw") << line;
  }
}

TEST_F(OverlayControllerTest, BadCommandsChangeNothingAndWriteNothing) {
  // Each field gets a value that the bad lines or the defaults would change, so a command applied
  // halfway before being rejected would show up below.
  send(
      R"({"command":"state","status":"paused","form":"collapsed","elapsedMs":7000,"locale":"ja"})");
  const ui::Rect frame = panel()->frame();
  const int displays = panel()->displays;
  for (const char* line : {
           R"({})",
           R"({"status":"recording","form":"expanded"})",
           R"({"command":5})",
           R"({"command":"State","status":"recording","form":"expanded"})",
           R"({"command":"stop"})",
           R"({"command":"state","status":"Recording","form":"expanded"})",
           R"({"command":"state","status":"recording"})",
           R"({"command":"state","form":"expanded"})",
           R"({"command":"state","status":"recording","form":"Expanded"})",
           R"({"command":"state","status":["recording"],"form":"expanded"})",
           R"({"command":"state","status":"recording","form":null})",
       }) {
    EXPECT_EQ(send(line), "") << line;
  }
  EXPECT_EQ(controller.view().status(), OverlayStatus::paused);
  EXPECT_EQ(controller.view().form(), OverlayForm::collapsed);
  EXPECT_EQ(controller.view().elapsedMs(), 7000);
  EXPECT_EQ(controller.view().locale(), "ja");
  EXPECT_EQ(panel()->frame(), frame);
  // An equal count shows that the rejected lines did not even ask for a redraw.
  EXPECT_EQ(panel()->displays, displays);
  EXPECT_EQ(application.terminations, 0);
}

TEST_F(OverlayControllerTest, FormChangesKeepTheTopLeftCornerAndSameFormLeavesTheFrame) {
  EXPECT_EQ(send(R"({"command":"state","status":"recording","form":"collapsed","x":300,"y":200})"),
            boundsLine("bounds", 300, 200, 56, 56));
  const int calls = panel()->setFrameCalls;
  send(R"({"command":"state","status":"paused","form":"collapsed"})");
  EXPECT_EQ(panel()->setFrameCalls, calls);
  // Growing from 56 to 96 points high keeps the top edge at 600, so the frame's y goes from 544 to
  // 504 while the host still sees y 200. The new frame is set in one call; origin and size are not
  // set separately.
  EXPECT_EQ(send(kRecordingExpanded), boundsLine("bounds", 300, 200, 236, 96));
  EXPECT_EQ(panel()->setFrameCalls, calls + 1);
  EXPECT_EQ(controller.view().form(), OverlayForm::expanded);
}

// The frame is in doubles; the host's integers still come back as they were sent, also after
// a form change. Bounds events are read back as JSON: boundsLine takes ints only.
TEST_F(OverlayControllerTest, AnyInt64PositionComesBackExactly) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kOdd = (int64_t{1} << 53) + 1;  // the first integer a double cannot hold
  // A position command writes nothing, so the corner has to be read from the bounds line that the
  // next state writes.
  auto bounds = [&](const std::string& line) { return Json::parse(send(line)); };
  auto corner = [](const Json& event) {
    return std::pair(event["x"].get<int64_t>(), event["y"].get<int64_t>());
  };
  EXPECT_EQ(corner(bounds(R"({"command":"state","status":"recording","form":"collapsed",)"
                          R"("x":9007199254740993,"y":-9223372036854775808})")),
            std::pair(kOdd, kMin));
  EXPECT_EQ(corner(bounds(kRecordingExpanded)), std::pair(kOdd, kMin));
  for (const auto& [x, y] : {std::pair(kMax, kMax), std::pair(kMin, -kOdd), std::pair(-kOdd, kOdd),
                             std::pair(int64_t{-7}, int64_t{3})}) {
    send(R"({"command":"position","x":)" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}");
    // The panel is expanded at this point, so this state and the next both change the form. The
    // exact integers must survive each resize, although the frame's doubles cannot hold them all.
    EXPECT_EQ(corner(bounds(R"({"command":"state","status":"paused","form":"collapsed"})")),
              std::pair(x, y));
    EXPECT_EQ(corner(bounds(kRecordingExpanded)), std::pair(x, y));
  }
  // Once the panel is somewhere else, the frame says where.
  panel()->setFrameOrigin({20, 30});
  // The panel was moved directly and not by a command, so the last integers sent no longer apply.
  // The corner now comes from the frame: 800 - (30 + 96) = 674.
  EXPECT_EQ(send(kRecordingExpanded), boundsLine("bounds", 20, 674, 236, 96));
}

TEST_F(OverlayControllerTest, EveryAcceptedStateWritesOneBoundsLine) {
  std::string out;
  // Repeating an unchanged state is still answered and still brings the panel to the front, so a
  // host can count on one line for each state it sends.
  for (int i = 0; i < 3; ++i) out += send(kRecordingExpanded);
  const std::string one = boundsLine("bounds", 1028, 648, 236, 96);
  EXPECT_EQ(out, one + one + one);
  EXPECT_EQ(panel()->orderFrontCalls, 3);
}

TEST_F(OverlayControllerTest, QuitTerminatesTheApplication) {
  // Keys that the command does not use, such as "extra", do not make it invalid.
  EXPECT_EQ(send(R"({"command":"quit","extra":1})"), "");
  EXPECT_EQ(application.terminations, 1);
}

TEST_F(OverlayControllerTest, PlacementWithoutAScreenUnderThePointer) {
  // Off every screen: the main screen's corner.
  screens.pointer = {-50, 3000};
  EXPECT_EQ(send(kRecordingExpanded), boundsLine("bounds", 1028, 648, 236, 96));
}

TEST_F(OverlayControllerTest, PlacementWithNoScreensAtAll) {
  useScreens({});
  // Without screens the panel goes to the origin with no margin, and the screen height counts as
  // 0, so the host's y is 0 - (0 + 96) = -96. The position below follows the same rule: 0 - 20 -
  // 96 = -116.
  EXPECT_EQ(send(kRecordingExpanded), boundsLine("bounds", 0, -96, 236, 96));
  EXPECT_EQ(panel()->frame(), (ui::Rect{0, 0, 236, 96}));
  EXPECT_TRUE(controller.positioned());
  send(R"({"command":"position","x":10,"y":20})");
  EXPECT_EQ(panel()->frame().origin(), (ui::Point{10, -116}));
}

TEST_F(OverlayControllerTest, PointerOnTheScreensTopEdgeCountsAsOnIt) {
  // The screens share the line y 0: the pointer there is on the lower one's top edge.
  useScreens({ui::Screen{{0, 0, 1000, 800}, {0, 0, 1000, 800}},
              ui::Screen{{0, -400, 500, 400}, {0, -400, 500, 400}}});
  screens.pointer = {100, 0};
  send(kRecordingExpanded);
  // The lower screen's corner is x 500 - 236 - 16 = 248 and y -400 + 16 = -384. Taking the upper
  // screen would have given (748, 16).
  EXPECT_EQ(panel()->frame().origin(), (ui::Point{248, -384}));
}

TEST_F(OverlayControllerTest, APanelLeftOnNoScreenMovesToItsDefaultPlaceAsAMove) {
  const ui::Screen primary{{0, 0, 1280, 800}, {0, 40, 1280, 760}};
  const ui::Screen second{{1280, 0, 1024, 768}, {1280, 0, 1024, 768}};
  {
    pavrel::testing::FdCapture out(STDOUT_FILENO);
    controller.screensChanged();  // no panel yet
    EXPECT_EQ(out.finish(), "");
  }
  struct Case {
    const char* what;
    const char* state;
    std::vector<ui::Screen> after;
    std::string report;  // nothing when the panel stays
  };
  // The panel moves only if it touches no screen while at least one is left. Across both it covers
  // x 1200 to 1436, so the part up to 1280 keeps it in place, and an empty list leaves it for the
  // screens to return. The collapsed panel's new place is x 1280 - 56 - 16 = 1208 and host y 800 -
  // 56 - 56 = 688.
  for (const Case& c : {
           Case{"its default place on the second, which goes",
                kRecordingExpanded,
                {primary},
                boundsLine("moved", 1028, 648, 236, 96)},
           Case{"the host's place on the second, which goes",
                R"({"command":"state","status":"paused","form":"collapsed","x":1400,"y":100})",
                {primary},
                boundsLine("moved", 1208, 688, 56, 56)},
           Case{"across both, the second goes",
                R"({"command":"state","status":"recording","form":"expanded","x":1200,"y":100})",
                {primary},
                ""},
           Case{"on the second, which stays while the primary changes size",
                R"({"command":"state","status":"recording","form":"expanded","x":1400,"y":100})",
                {ui::Screen{{0, 0, 1024, 800}, {0, 0, 1024, 800}}, second},
                ""},
           Case{"on the second, and no monitor is left for a moment",
                R"({"command":"state","status":"recording","form":"expanded","x":1400,"y":100})",
                {},
                ""},
       }) {
    SCOPED_TRACE(c.what);
    // Only a controller's first state places its panel, so each case needs a controller of its
    // own.
    testing::OverlayFixture fresh;
    fresh.useScreens({primary, second});
    fresh.screens.pointer = {1800, 300};  // on the second: the default place goes there
    fresh.send(c.state);
    fresh.screens.pointer = {640, 400};  // where the compositor puts it once the second goes
    fresh.useScreens(c.after);
    // Starts after send(), which captures its own output, so the bounds line of the state is not
    // mixed into the report.
    pavrel::testing::FdCapture out(STDOUT_FILENO);
    fresh.controller.screensChanged();
    EXPECT_EQ(out.finish(), c.report);
    if (!c.report.empty()) {
      EXPECT_FALSE(ui::isOffEveryScreen(fresh.panel()->frame(), fresh.screens.list));
    }
  }
}

}  // namespace
}  // namespace pavrel::overlay
