#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_session.h"
#include "overlay_harness.h"

namespace pavrel::e2e {
namespace {

using Json = nlohmann::json;

constexpr Rgb kCard{43, 47, 62};
constexpr Rgb kHeader{38, 42, 56};
constexpr Rgb kRed{255, 77, 79};
constexpr Rgb kDesktop{0, 128, 96};

constexpr const char* kRecordingExpanded =
    R"({"command":"state","status":"recording","form":"expanded"})";

Json parsed(const std::optional<std::string>& line) {
  return line ? Json::parse(*line, nullptr, false) : Json();
}

// Each test runs the overlay on its own 1280 × 800 Xvfb display, as the host would. The tests
// a desktop can break (TEST_P) run on each desktop of the matrix; the others (TEST_F) on the
// bare X server.
class RecordingOverlayTest : public ::testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    const bool parameterised =
        ::testing::UnitTest::GetInstance()->current_test_info()->value_param() != nullptr;
    const Desktop kind = parameterised ? GetParam() : Desktop::Bare;
    if (const std::string why = desktopUnavailable(kind); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    std::string error;
    desktop = DesktopSession::start(kind, xvfb.display(), error);
    ASSERT_TRUE(desktop) << error;
    client = std::make_unique<XClient>(xvfb.display());
    ASSERT_TRUE(client->ok());
    client->paintRoot(kDesktop);
    ASSERT_TRUE(client->waitForPixel(0, 0, kDesktop)) << "the desktop was not painted";
    client->movePointer(640, 400);
    overlay = std::make_unique<ChildProcess>(PAVREL_RECORDING_OVERLAY_BIN, xvfb.display());
  }

  // Sends a state line and returns its bounds report.
  Json state(const std::string& line) {
    EXPECT_TRUE(overlay->send(line));
    Json bounds = parsed(overlay->readLine());
    EXPECT_EQ(bounds["action"], "bounds") << bounds;
    return bounds;
  }

  // The root position of the pixel at the view point (vx, vy) (y upwards) of a panel.
  static std::pair<int, int> at(const Json& bounds, int vx, int vy) {
    return {bounds["x"].get<int>() + vx,
            bounds["y"].get<int>() + bounds["height"].get<int>() - vy - 1};
  }
  bool shows(const Json& bounds, int vx, int vy, Rgb colour) {
    const auto [x, y] = at(bounds, vx, vy);
    return client->waitForPixel(x, y, colour);
  }
  void moveTo(std::pair<int, int> p) { client->movePointer(p.first, p.second); }
  // A gradual move, as a hand makes, so the overlay sees intermediate positions.
  void glide(std::pair<int, int> from, std::pair<int, int> to) {
    for (int step = 1; step <= 10; ++step) {
      client->movePointer(from.first + (to.first - from.first) * step / 10,
                          from.second + (to.second - from.second) * step / 10);
      std::this_thread::sleep_for(15ms);
    }
  }
  void expectNoMoreLines() { EXPECT_EQ(overlay->readLine(300ms), std::nullopt); }

  XvfbServer xvfb{1280, 800};
  std::unique_ptr<DesktopSession> desktop;
  std::unique_ptr<XClient> client;
  std::unique_ptr<ChildProcess> overlay;
};

TEST_P(RecordingOverlayTest, FirstStateShowsThePanelInTheBottomRightCorner) {
  const Json bounds = state(kRecordingExpanded);
  EXPECT_EQ(bounds,
            (Json{{"action", "bounds"}, {"x", 1028}, {"y", 688}, {"width", 236}, {"height", 96}}));
  EXPECT_TRUE(shows(bounds, 146, 8, kCard));
  EXPECT_TRUE(shows(bounds, 178, 58, kHeader));
  EXPECT_TRUE(shows(bounds, 18, 73, kRed));
  // The transparent frame and the card's rounded corner show what was below (a compositor may
  // take a frame longer than the card to blend them).
  EXPECT_TRUE(client->waitForPixel(1029, 689, kDesktop));
  EXPECT_TRUE(client->waitForPixel(1028 + 118, 688 + 94, kDesktop));
  EXPECT_TRUE(client->waitForPixel(1028 + 4, 688 + 4, kDesktop));

  // Collapsing keeps the top-left corner.
  const Json collapsed = state(R"({"command":"state","status":"recording","form":"collapsed"})");
  EXPECT_EQ(collapsed,
            (Json{{"action", "bounds"}, {"x", 1028}, {"y", 688}, {"width", 56}, {"height", 56}}));
  EXPECT_TRUE(shows(collapsed, 12, 28, kRed));
  EXPECT_TRUE(client->waitForPixel(1028 + 146, 688 + 87, kDesktop));
  EXPECT_TRUE(client->waitForPixel(1028 + 9, 688 + 9, kDesktop));
}

TEST_P(RecordingOverlayTest, PauseIsWrittenAtThePressBeforeTheRelease) {
  const Json bounds = state(kRecordingExpanded);
  ASSERT_TRUE(shows(bounds, 146, 8, kCard));
  moveTo(at(bounds, 169, 20));
  client->button(true);
  EXPECT_EQ(parsed(overlay->readLine()), (Json{{"action", "pause"}}));
  client->button(false);
  expectNoMoreLines();
}

TEST_P(RecordingOverlayTest, DraggingTheHeaderMovesThePanelAndReportsItOnce) {
  const Json bounds =
      state(R"({"command":"state","status":"paused","form":"expanded","x":600,"y":500})");
  ASSERT_TRUE(shows(bounds, 146, 8, kCard));
  const auto start = at(bounds, 100, 80);
  moveTo(start);
  client->button(true);
  glide(start, {start.first - 200, start.second - 100});
  client->button(false);
  EXPECT_EQ(parsed(overlay->readLine()),
            (Json{{"action", "moved"}, {"x", 400}, {"y", 400}, {"width", 236}, {"height", 96}}));
  expectNoMoreLines();
  EXPECT_TRUE(client->waitForPixel(400 + 146, 400 + 87, kCard));
}

TEST_P(RecordingOverlayTest, ClickOnTheBubbleAsksToExpand) {
  const Json bounds = state(R"({"command":"state","status":"recording","form":"collapsed"})");
  ASSERT_TRUE(shows(bounds, 12, 28, kRed));
  moveTo(at(bounds, 28, 28));
  client->button(true);
  client->button(false);
  EXPECT_EQ(parsed(overlay->readLine()), (Json{{"action", "expand"}}));
  expectNoMoreLines();
}

TEST_F(RecordingOverlayTest, QuitEndsTheProgramWithStatusZero) {
  state(kRecordingExpanded);
  overlay->send(R"({"command":"quit"})");
  EXPECT_EQ(overlay->waitExit(), 0);
}

TEST_F(RecordingOverlayTest, EndOfInputEndsTheProgramWithStatusZero) {
  overlay->send(kRecordingExpanded);
  overlay->closeInput();
  EXPECT_EQ(parsed(overlay->readLine())["action"], "bounds");  // handled before the end
  EXPECT_EQ(overlay->waitExit(), 0);
}

TEST_F(RecordingOverlayTest, BadLinesAreSkippedSilently) {
  for (const char* line :
       {"hello", "[1,2]", R"({"command":"state","status":"Recording","form":"expanded"})",
        R"({"command":"state","status":"recording"})", ""}) {
    overlay->send(line);
  }
  const Json bounds =
      state(R"({"command":"state","status":"recording","form":"expanded","x":10,"y":20})");
  EXPECT_EQ(bounds["x"], 10);
  EXPECT_EQ(bounds["y"], 20);
  expectNoMoreLines();
}

TEST_F(RecordingOverlayTest, ALineOverOneMebibyteIsSkippedWholeAndTheNextOneHandled) {
  overlay->send(R"({"command":"state","status":"paused","form":"collapsed","locale":")" +
                std::string(1 << 20, 'x') + "\"}");
  const Json bounds =
      state(R"({"command":"state","status":"recording","form":"expanded","x":10,"y":20})");
  EXPECT_EQ(bounds,
            (Json{{"action", "bounds"}, {"x", 10}, {"y", 20}, {"width", 236}, {"height", 96}}));
  expectNoMoreLines();
}

// A position no double holds comes back as sent; a number beyond a double's range costs only
// its own field.
TEST_F(RecordingOverlayTest, NumbersAtTheEdgesOfTheirRange) {
  const Json bounds =
      state(R"({"command":"state","status":"recording","form":"expanded","elapsedMs":1e400,)"
            R"("x":9007199254740993,"y":-9223372036854775808})");
  EXPECT_EQ(bounds["x"].get<int64_t>(), 9007199254740993);
  EXPECT_EQ(bounds["y"].get<int64_t>(), std::numeric_limits<int64_t>::min());
}

TEST_P(RecordingOverlayTest, StaysAboveWindowsMappedAfterIt) {
  const Json bounds = state(kRecordingExpanded);
  ASSERT_TRUE(shows(bounds, 146, 8, kCard));
  constexpr Rgb kWhite{255, 255, 255};
  client->makeWindow(900, 600, 380, 200, kWhite);
  EXPECT_TRUE(client->waitForPixel(950, 650, kWhite));
  EXPECT_TRUE(shows(bounds, 146, 8, kCard));
  // The see-through margin shows the new window, not the desktop.
  EXPECT_TRUE(client->waitForPixel(1029, 689, kWhite));
}

TEST_P(RecordingOverlayTest, PositionMovesThePanelWithoutAnEvent) {
  state(kRecordingExpanded);
  overlay->send(R"({"command":"position","x":100,"y":50})");
  EXPECT_TRUE(client->waitForPixel(100 + 146, 50 + 87, kCard));
  EXPECT_TRUE(client->waitForPixel(1028 + 146, 688 + 87, kDesktop));
  expectNoMoreLines();
}

TEST_P(RecordingOverlayTest, ThePanelNeverTakesTheInputFocus) {
  const unsigned long focused = client->makeFocusedWindow();
  ASSERT_EQ(client->focusedWindow(), focused);
  const Json bounds = state(kRecordingExpanded);
  ASSERT_TRUE(shows(bounds, 146, 8, kCard));
  moveTo(at(bounds, 200, 30));
  client->button(true);
  client->button(false);
  EXPECT_EQ(parsed(overlay->readLine()), (Json{{"action", "stop"}}));
  EXPECT_EQ(client->focusedWindow(), focused);
}

// No window manager frames, moves or restacks the panel: it is where its bounds say, and its
// outline is a bounding shape only where no compositor blends its transparent pixels.
TEST_P(RecordingOverlayTest, IsAnUnmanagedWindowExactlyAtItsBounds) {
  const Json bounds = state(kRecordingExpanded);
  ASSERT_TRUE(shows(bounds, 146, 8, kCard));
  const auto expectAt = [&](int x, int y, int width, int height) {
    const auto window = waitForTopLevelOf(xvfb.display(), overlay->pid(), 5s);
    ASSERT_TRUE(window.has_value()) << "no window of the overlay's among the root's children";
    EXPECT_EQ(window->x, x);
    EXPECT_EQ(window->y, y);
    EXPECT_EQ(window->width, width);
    EXPECT_EQ(window->height, height);
    EXPECT_TRUE(window->overrideRedirect);
    EXPECT_EQ(window->shaped, !desktop->composited());
  };
  expectAt(1028, 688, 236, 96);
  overlay->send(R"({"command":"position","x":100,"y":50})");
  ASSERT_TRUE(client->waitForPixel(100 + 146, 50 + 87, kCard));
  expectAt(100, 50, 236, 96);
  const Json collapsed = state(R"({"command":"state","status":"recording","form":"collapsed"})");
  ASSERT_TRUE(shows(collapsed, 12, 28, kRed));
  expectAt(100, 50, 56, 56);
}

// A compositor that starts while the panel shows (or restarts), then goes away: the panel
// drops its bounding shape to be blended, then takes it back, and its corners show the
// desktop all along rather than black.
TEST_F(RecordingOverlayTest, FollowsACompositorComingAndGoing) {
  if (const std::string why = desktopUnavailable(Desktop::OpenboxPicom); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Json bounds = state(kRecordingExpanded);
  ASSERT_TRUE(shows(bounds, 146, 8, kCard));
  const auto shapedIs = [&](bool shaped) {
    return waitForTopLevelOf(xvfb.display(), overlay->pid(), 5s,
                             [&](const TopLevel& window) { return window.shaped == shaped; })
               .value_or(TopLevel{})
               .shaped == shaped;
  };
  ASSERT_TRUE(shapedIs(true));
  for (const bool composited : {true, false}) {
    SCOPED_TRACE(composited ? "picom started" : "picom ended");
    std::string error;
    if (composited) {
      ASSERT_TRUE(desktop->startCompositor(error)) << error;
    } else {
      desktop->stopCompositor();
    }
    EXPECT_TRUE(shapedIs(!composited));
    EXPECT_TRUE(shows(bounds, 146, 8, kCard));
    EXPECT_TRUE(client->waitForPixel(1029, 689, kDesktop));
    EXPECT_TRUE(client->waitForPixel(1028 + 4, 688 + 4, kDesktop));
  }
}

PAVREL_ON_EVERY_DESKTOP(RecordingOverlayTest);

// GDK_SCALE=2 on a 2560 × 1600 screen: 1280 × 800 points, two device pixels to a point.
class ScaledRecordingOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    client = std::make_unique<XClient>(xvfb.display());
    ASSERT_TRUE(client->ok());
    client->paintRoot(kDesktop);
    client->movePointer(1280, 800);
    overlay = std::make_unique<ChildProcess>(
        PAVREL_RECORDING_OVERLAY_BIN, xvfb.display(),
        std::vector<std::pair<std::string, std::string>>{{"GDK_SCALE", "2"}});
  }

  Json state(const std::string& line) {
    EXPECT_TRUE(overlay->send(line));
    return parsed(overlay->readLine());
  }
  // The device pixel at the top left of the point (vx, vy) of the panel's view (y upwards).
  static std::pair<int, int> device(const Json& bounds, int vx, int vy) {
    return {2 * (bounds["x"].get<int>() + vx),
            2 * (bounds["y"].get<int>() + bounds["height"].get<int>() - vy - 1)};
  }
  void click(std::pair<int, int> p) {
    client->movePointer(p.first, p.second);
    client->button(true);
    client->button(false);
  }

  XvfbServer xvfb{2560, 1600};
  std::unique_ptr<XClient> client;
  std::unique_ptr<ChildProcess> overlay;
};

TEST_F(ScaledRecordingOverlayTest, BoundsStayInPointsAndTheDrawingIsAtDeviceResolution) {
  // The same numbers as on a 1280 × 800 screen at scale 1.
  const Json bounds = state(kRecordingExpanded);
  EXPECT_EQ(bounds,
            (Json{{"action", "bounds"}, {"x", 1028}, {"y", 688}, {"width", 236}, {"height", 96}}));
  const auto window = waitForTopLevelOf(xvfb.display(), overlay->pid(), 5s);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ((std::vector{window->x, window->y, window->width, window->height}),
            (std::vector{2056, 1376, 472, 192}));
  const auto [cardX, cardY] = device(bounds, 146, 8);
  ASSERT_TRUE(client->waitForPixel(cardX + 1, cardY + 1, kCard));
  EXPECT_TRUE(client->waitForPixel(2056 + 2, 1376 + 2, kDesktop));  // the see-through margin

  // Down a column through the one-point separator between the header band (view y 54 and up)
  // and the card: two device rows of its colour, and no blended row on either side.
  constexpr Rgb kSeparator{58, 63, 82};
  const auto [columnX, columnTop] = device(bounds, 100, 57);
  std::vector<Rgb> expected(8, kHeader);
  expected.insert(expected.end(), 2, kSeparator);
  expected.insert(expected.end(), 6, kCard);
  EXPECT_EQ(client->pixels(columnX, columnTop, 1, 16), expected);

  // The timer's digits are drawn at device resolution: a drawing made at one pixel a point
  // and magnified would be uniform in every 2 × 2 block of device pixels.
  const auto [timerX, timerY] = device(bounds, 16, 17 + 26 - 1);
  const int width = 2 * 124;
  const int height = 2 * 26;
  const std::vector<Rgb> timer = client->pixels(timerX, timerY, width, height);
  ASSERT_EQ(timer.size(), size_t(width * height));
  int mixedBlocks = 0;
  int brightPixels = 0;
  for (int y = 0; y < height; y += 2) {
    for (int x = 0; x < width; x += 2) {
      const Rgb first = timer[size_t(y * width + x)];
      for (const int at : {y * width + x + 1, (y + 1) * width + x, (y + 1) * width + x + 1}) {
        if (!(timer[size_t(at)] == first)) {
          ++mixedBlocks;
          break;
        }
      }
    }
  }
  for (const Rgb& pixel : timer) brightPixels += pixel.red > 200 ? 1 : 0;
  EXPECT_GT(brightPixels, 200) << "no digits drawn";
  EXPECT_GT(mixedBlocks, 50);
}

TEST_F(ScaledRecordingOverlayTest, ClicksAndDragsActWhereThePointsAreTimesTwo) {
  const Json bounds =
      state(R"({"command":"state","status":"recording","form":"expanded","x":600,"y":500})");
  EXPECT_EQ(bounds,
            (Json{{"action", "bounds"}, {"x", 600}, {"y", 500}, {"width", 236}, {"height", 96}}));
  const auto [cardX, cardY] = device(bounds, 146, 8);
  ASSERT_TRUE(client->waitForPixel(cardX, cardY, kCard));
  // The middles of the pause and the stop buttons, and of the header band.
  const auto pause = device(bounds, 169, 29);
  click({pause.first + 1, pause.second + 1});
  EXPECT_EQ(parsed(overlay->readLine()), (Json{{"action", "pause"}}));
  const auto stop = device(bounds, 205, 29);
  click({stop.first + 1, stop.second + 1});
  EXPECT_EQ(parsed(overlay->readLine()), (Json{{"action", "stop"}}));

  const auto start = device(bounds, 100, 80);
  client->movePointer(start.first, start.second);
  client->button(true);
  for (int step = 1; step <= 10; ++step) {
    client->movePointer(start.first - 40 * step, start.second - 20 * step);
    std::this_thread::sleep_for(15ms);
  }
  client->button(false);
  EXPECT_EQ(parsed(overlay->readLine()),
            (Json{{"action", "moved"}, {"x", 400}, {"y", 400}, {"width", 236}, {"height", 96}}));
  EXPECT_TRUE(client->waitForPixel(2 * (400 + 146), 2 * (400 + 87), kCard));
}

}  // namespace
}  // namespace pavrel::e2e
