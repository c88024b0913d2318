#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_session.h"
#include "overlay_harness.h"
#include "running_program.h"
#include "screen_capture.h"

// Both overlays under GNOME's compositor, mutter (headless, with virtual monitors), and KDE's,
// KWin, on their Xwayland displays, as on a desktop where DISPLAY and WAYLAND_DISPLAY are both
// set. One compositor session serves a whole suite. What X tells is checked everywhere: where
// each panel's window is, that the compositor neither manages nor lists it, the stacking order,
// who holds the X focus, and what the panel drew into its own window. Beside them, a native
// Wayland window, which X does not see: its own report of its keyboard focus. KWin's screen
// is read back through its screenshot interface, so there the panel's pixels are checked where
// the compositor showed them, above the windows beneath; Xwayland's screen cannot be read, and
// mutter alone offers no screenshot (GNOME's is the shell's).
namespace pavrel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr Rgb kCard{43, 47, 62};
constexpr Rgb kBar{40, 90, 200};
constexpr Rgb kWaylandWindow{0, 160, 80};
constexpr Rgb kWhite{255, 255, 255};
// A key that types nothing: pressed for headless mutter's seat to have a keyboard.
constexpr int kLeftShift = 42;  // KEY_LEFTSHIFT

enum class Overlay { Recording, Meeting };

// Names a suite's instances Suite.Test/Recording and Suite.Test/Meeting.
struct OverlayNamer {
  std::string operator()(const ::testing::TestParamInfo<Overlay>& info) const {
    return info.param == Overlay::Recording ? "Recording" : "Meeting";
  }
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
  }
};

Rect rectOf(const TopLevel& window) {
  return {window.x, window.y, window.width, window.height};
}

// The variables an environment sets, as ChildProcess takes them.
std::vector<std::pair<std::string, std::string>> variablesOf(
    const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : env) {
    if (value) pairs.emplace_back(name, *value);
  }
  return pairs;
}

// One overlay as the host runs it in the session, shown at its default place; ended (and its
// windows with it) in the destructor.
class ShownOverlay {
 public:
  ShownOverlay(Overlay kind, const std::map<std::string, std::optional<std::string>>& env,
               const fs::path& page)
      : kind_(kind) {
    if (kind == Overlay::Recording) {
      recording_ = std::make_unique<ChildProcess>(PAVREL_RECORDING_OVERLAY_BIN, *env.at("DISPLAY"),
                                                  variablesOf(env));
      recording_->send(R"({"command":"state","status":"recording","form":"expanded"})");
      bounds_ = Json::parse(recording_->readLine(10s).value_or(""), nullptr, false);
      shown_ = bounds_.is_object() && bounds_.value("action", "") == "bounds";
    } else {
      RunningProgram::Options options;
      options.argv = {PAVREL_MEETING_OVERLAY_BIN, page.string(), "linux", "en", "meeting"};
      options.env = env;
      meeting_ = std::make_unique<RunningProgram>(options);
      shown_ = meeting_->waitForOutput(
          [](std::string_view out) { return out == "{\"action\":\"ready\"}\n"; }, 20s);
    }
  }

  // As the host ends the meeting overlay: SIGTERM, which ends WebKit's processes with it.
  ~ShownOverlay() {
    if (meeting_) {
      meeting_->sendSignal(SIGTERM);
      meeting_->waitForExit(5s);
    }
  }
  ShownOverlay(const ShownOverlay&) = delete;
  ShownOverlay& operator=(const ShownOverlay&) = delete;

  bool shown() const { return shown_; }
  Overlay kind() const { return kind_; }
  const Json& bounds() const { return bounds_; }  // the recording overlay's first report
  long pid() const { return recording_ ? recording_->pid() : meeting_->pid(); }
  ChildProcess& recording() { return *recording_; }
  RunningProgram& meeting() { return *meeting_; }
  // A point of the panel's own drawing, and its colour: the card, or the page's bar.
  std::pair<int, int> samplePoint() const {
    return kind_ == Overlay::Recording ? std::pair{146, 87} : std::pair{240, 5};
  }
  Rgb sampleColour() const { return kind_ == Overlay::Recording ? kCard : kBar; }

 private:
  Overlay kind_;
  std::unique_ptr<ChildProcess> recording_;
  std::unique_ptr<RunningProgram> meeting_;
  Json bounds_;
  bool shown_ = false;
};

bool waitForWorkArea(const std::string& display, const std::vector<long>& expected,
                     milliseconds timeout = 5s) {
  const auto deadline = Clock::now() + timeout;
  while (workArea(display) != expected) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The session is started once for the suites below (SetUpTestSuite), and ended after them.
class CompositorSuite : public ::testing::TestWithParam<Overlay> {
 protected:
  static void startSession(Compositor compositor,
                           const std::vector<XwaylandSession::Monitor>& monitors) {
    compositor_ = compositor;
    skipped_ = compositorUnavailable(compositor);
    if (!skipped_.empty()) return;
    session_ = XwaylandSession::start(compositor, monitors, startError_);
    char pattern[] = "/tmp/meeting-overlay-mutter-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    pages_ = pattern;
    std::ofstream(pages_ / "prompt.html") << R"html(<!doctype html><html><head><style>
      html, body { margin: 0; background: transparent; }
      div { width: 480px; height: 68px; background: rgb(40, 90, 200); }
    </style></head><body><div onclick="window.PavrelOverlay.confirm()"></div></body></html>)html";
  }
  static void TearDownTestSuite() {
    mutterScreen_.reset();
    session_.reset();
    std::error_code ignored;
    if (!pages_.empty()) fs::remove_all(pages_, ignored);
  }

  void SetUp() override {
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_TRUE(session_) << startError_;
    client = std::make_unique<XClient>(display());
    ASSERT_TRUE(client->ok()) << "cannot open Xwayland's display " << display();
  }

  static const std::string& display() { return session_->xDisplay(); }
  std::unique_ptr<ShownOverlay> show(Overlay kind) {
    auto overlay =
        std::make_unique<ShownOverlay>(kind, session_->environment(), pages_ / "prompt.html");
    EXPECT_TRUE(overlay->shown());
    return overlay;
  }

  // Whether the compositor's screen can be read back: KWin's, and mutter's where a suite
  // streams it.
  static bool readsScreen() { return compositor_ == Compositor::KWin || mutterScreen_; }
  static Screenshot screenshot() {
    if (mutterScreen_) return mutterScreen_->capture();
    return captureKWinWorkspace(*session_->environment().at("DBUS_SESSION_BUS_ADDRESS"));
  }

  struct ScreenPoint {
    int x, y;
    Rgb colour;
  };
  // Reads the screen until every point shows its colour or the time is up; a screenshot the
  // compositor refuses ends the wait at once.
  void expectOnScreen(const std::vector<ScreenPoint>& points, milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    Screenshot shot;
    const auto shows = [&](const ScreenPoint& p) {
      return p.x < shot.width && p.y < shot.height && shot.at(p.x, p.y) == p.colour;
    };
    for (;;) {
      shot = screenshot();
      ASSERT_TRUE(shot.ok()) << shot.status << " " << shot.error;
      if (std::all_of(points.begin(), points.end(), shows) || Clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    for (const ScreenPoint& p : points) {
      ASSERT_LT(p.x, shot.width);
      ASSERT_LT(p.y, shot.height);
      const Rgb seen = shot.at(p.x, p.y);
      EXPECT_EQ(seen, p.colour) << "at (" << p.x << ", " << p.y << ") the screen shows rgb("
                                << seen.red << ", " << seen.green << ", " << seen.blue << ")";
    }
  }

  // A point of the panel's own drawing where the compositor shows it on the screen.
  static ScreenPoint panelPoint(const ShownOverlay& overlay, Rect where) {
    const auto [x, y] = overlay.samplePoint();
    return {where.x + x, where.y + y, overlay.sampleColour()};
  }

  // Mutter's pointer, and a keyboard beside it: a key of it pressed once.
  std::unique_ptr<MutterPointer> mutterSeat() {
    std::string error;
    auto seat = MutterPointer::start(*session_, error);
    EXPECT_TRUE(seat) << error;
    if (seat && !seat->tapKey(kLeftShift)) {
      ADD_FAILURE() << "mutter took no key";
      seat.reset();
    }
    return seat;
  }

  // A native Wayland window of one colour, maximized, once it holds the keyboard focus.
  std::unique_ptr<RunningProgram> showWaylandWindow() {
    RunningProgram::Options options;
    options.argv = {PAVREL_WAYLAND_WINDOW_BIN, std::to_string(kWaylandWindow.red) + "," +
                                                   std::to_string(kWaylandWindow.green) + "," +
                                                   std::to_string(kWaylandWindow.blue)};
    options.env = session_->environment();
    options.env["GDK_BACKEND"] = "wayland";
    options.env["NO_AT_BRIDGE"] = "1";  // no accessibility bus on the session's own bus
    auto window = std::make_unique<RunningProgram>(options);
    EXPECT_TRUE(
        window->waitForOutput([](std::string_view out) { return out == "focus-in\n"; }, 10s))
        << "the Wayland window did not get the focus: " << window->output() << window->errorText();
    return window;
  }

  // The overlay's window once it is viewable at `where`: an unmanaged child of the root that
  // the compositor does not list for task bars, with the panel's own drawing in it. (On the
  // screen, where it can be read, the stacking tests look: each screenshot takes time.)
  std::optional<TopLevel> expectShownAt(ShownOverlay& overlay, Rect where) {
    const auto window = waitForTopLevelOf(display(), overlay.pid(), 10s,
                                          [&](const TopLevel& w) { return rectOf(w) == where; });
    EXPECT_TRUE(window.has_value()) << "no window of the overlay's on Xwayland's display";
    if (!window) return std::nullopt;
    EXPECT_EQ(rectOf(*window), where);
    EXPECT_TRUE(window->overrideRedirect);
    const auto listed = listedWindows(display());
    EXPECT_EQ(std::count(listed.begin(), listed.end(), window->id), 0) << "listed by mutter";
    const auto [x, y] = overlay.samplePoint();
    const auto deadline = Clock::now() + 5s;
    while (!(client->windowPixel(window->id, x, y) == overlay.sampleColour()) &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(client->windowPixel(window->id, x, y), overlay.sampleColour());
    return window;
  }

  // On a 1280 × 800 screen: 16 points inside its bottom-right corner, or at its top centre.
  static Rect defaultPlace(Overlay kind) {
    return kind == Overlay::Recording ? Rect{1028, 688, 236, 96} : Rect{400, 12, 480, 68};
  }

  // Shown at its default place while a window of the test's holds the focus: it keeps it.
  void expectDefaultPlaceUnlistedWithoutTheFocus(Overlay kind) {
    const unsigned long focused = client->makeFocusedWindow();
    ASSERT_EQ(client->focusedWindow(), focused) << "the test's window did not get the focus";
    auto overlay = show(kind);
    const auto window = expectShownAt(*overlay, defaultPlace(kind));
    ASSERT_TRUE(window.has_value());
    // The compositor hands the focus on asynchronously: give it the time to, if it would.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(client->focusedWindow(), focused);
  }

  // A normal window that the compositor maps, frames and focuses after the panel shows goes
  // beneath it: in the X stacking order, and on the screen where it can be read.
  void expectAboveAWindowMappedAfter(Overlay kind) {
    auto overlay = show(kind);
    const auto panel = expectShownAt(*overlay, defaultPlace(kind));
    ASSERT_TRUE(panel.has_value());
    const unsigned long window = client->makeWindow(300, 0, 980, 800, {255, 255, 255});
    const auto indexOf = [&](const std::vector<TopLevel>& stack, unsigned long id) {
      const auto found =
          std::find_if(stack.begin(), stack.end(), [&](const TopLevel& w) { return w.id == id; });
      return found == stack.end() ? -1 : int(found - stack.begin());
    };
    // The new window's frame is restacked after it is mapped: look again once it has settled.
    for (const auto wait : {0ms, 500ms}) {
      std::this_thread::sleep_for(wait);
      const unsigned long frame = topLevelOf(display(), window);
      ASSERT_NE(frame, 0u);
      const auto stack = topLevels(display());
      EXPECT_GT(indexOf(stack, panel->id), indexOf(stack, frame))
          << "after " << wait.count() << " ms";
    }
    // The new window shows (a point of it beside the panel), and the panel over it, at its
    // place. (Mutter stacks the X windows in its own order, so there the X order is what it
    // shows, and a screenshot of its takes a frame through PipeWire, half a second.)
    if (compositor_ == Compositor::KWin)
      expectOnScreen({{640, 400, kWhite}, panelPoint(*overlay, defaultPlace(kind))});
  }

  // A native Wayland window holding the keyboard focus keeps it when the panel maps and, where
  // the test has a pointer (mutter's), when the panel is pressed; one mapped after the panel
  // gets the focus, and shows beneath the panel where the screen can be read.
  void expectAboveAWaylandWindowThatKeepsTheFocus(Overlay kind) {
    std::unique_ptr<MutterPointer> pointer;
    if (compositor_ == Compositor::Mutter) {
      pointer = mutterSeat();
      ASSERT_TRUE(pointer);
    }
    const auto window = showWaylandWindow();
    auto overlay = show(kind);
    ASSERT_TRUE(expectShownAt(*overlay, defaultPlace(kind)));
    if (pointer) pressPanel(*overlay, *pointer);
    // A focus change would come asynchronously: give it the time to, if it would.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(window->output(), "focus-in\n") << "the Wayland window mapped before the panel";
    // Mapped anew: now after the panel, as a new window goes on top of the others.
    window->sendSignal(SIGUSR1);
    EXPECT_TRUE(window->waitForOutput(
        [](std::string_view out) { return out == "focus-in\nfocus-out\nfocus-in\n"; }, 10s))
        << "the Wayland window mapped after the panel did not get the focus: " << window->output();
    if (readsScreen()) {
      expectOnScreen({{640, 400, kWaylandWindow}, panelPoint(*overlay, defaultPlace(kind))});
    }
  }

  // The recording panel's pause button, or the prompt's page, pressed at its default place:
  // the overlay reports what a user's press does.
  void pressPanel(ShownOverlay& overlay, MutterPointer& pointer) {
    if (overlay.kind() == Overlay::Recording) {
      ASSERT_TRUE(pointTo(pointer, 1028 + 169, 688 + 96 - 29));
      ASSERT_TRUE(pointer.button(true));
      EXPECT_EQ(Json::parse(overlay.recording().readLine(10s).value_or("null")),
                (Json{{"action", "pause"}}));
      ASSERT_TRUE(pointer.button(false));
    } else {
      ASSERT_TRUE(pointTo(pointer, 640, 46));
      ASSERT_TRUE(pointer.button(true));
      ASSERT_TRUE(pointer.button(false));
      EXPECT_TRUE(overlay.meeting().waitForOutput(
          [](std::string_view out) { return out.ends_with("{\"action\":\"confirm\"}\n"); }, 10s))
          << overlay.meeting().output();
    }
  }

  // Moves mutter's pointer and waits until Xwayland has it there: mutter hands the pointer to
  // the surface under it only at its next frame, and a press sent before would go nowhere.
  bool pointTo(MutterPointer& pointer, int x, int y) {
    if (!pointer.moveTo(x, y)) return false;
    const auto deadline = Clock::now() + 5s;
    while (client->pointerPosition() != std::pair{x, y}) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static inline Compositor compositor_ = Compositor::Mutter;
  static inline std::unique_ptr<XwaylandSession> session_;
  static inline std::unique_ptr<MutterScreen> mutterScreen_;
  static inline std::string skipped_;
  static inline std::string startError_;
  static inline fs::path pages_;
  std::unique_ptr<XClient> client;
};

// One monitor of 1280 × 800, as on a laptop.
class MutterOverlayTest : public CompositorSuite {
 protected:
  static void SetUpTestSuite() {
    startSession(Compositor::Mutter, {{1280, 800}});
    if (!session_) return;
    if (const std::string why = MutterScreen::unavailable(); !why.empty()) {
      std::cerr << "mutter's screen is not read back (" << why
                << "; scripts/setup installs it): stacking by the X order alone\n";
      return;
    }
    mutterScreen_ = MutterScreen::start(session_->environment(), 1280, 800, startError_);
    if (!mutterScreen_) session_.reset();
  }
  void SetUp() override {
    CompositorSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Whatever a test before left, the pointer on the monitor and the whole screen work area.
    client->movePointer(640, 400);
    ASSERT_TRUE(waitForWorkArea(display(), {0, 0, 1280, 800}));
  }
};

TEST_P(MutterOverlayTest, MapsAtItsDefaultPlaceUnlistedWithoutTakingTheFocus) {
  expectDefaultPlaceUnlistedWithoutTheFocus(GetParam());
}

TEST_P(MutterOverlayTest, StaysAboveAnX11WindowMappedAfterIt) {
  expectAboveAWindowMappedAfter(GetParam());
}

TEST_P(MutterOverlayTest, StaysAboveAWaylandWindowThatKeepsTheFocus) {
  expectAboveAWaylandWindowThatKeepsTheFocus(GetParam());
}

// A top bar (as GNOME Shell's), a dock on the left and one at the bottom: the work area
// shrinks, and the default places keep within it.
TEST_P(MutterOverlayTest, DefaultPlaceKeepsClearOfTheTopBarAndTheDocks) {
  {
    Docks docks(display(), {{0, 0, 1280, 32, {0, 0, 32, 0, 0, 0, 0, 0, 0, 1279, 0, 0}},
                            {0, 32, 64, 720, {64, 0, 0, 0, 32, 751, 0, 0, 0, 0, 0, 0}},
                            {0, 752, 1280, 48, {0, 0, 0, 48, 0, 0, 0, 0, 0, 0, 0, 1279}}});
    ASSERT_TRUE(waitForWorkArea(display(), {64, 32, 1216, 720}))
        << "mutter did not reserve the docks' room";
    auto overlay = show(GetParam());
    // 16 points inside the right and bottom edges of the work area; centred on it, 12 points
    // below its top.
    expectShownAt(*overlay, GetParam() == Overlay::Recording ? Rect{1028, 640, 236, 96}
                                                             : Rect{432, 44, 480, 68});
  }
  EXPECT_TRUE(waitForWorkArea(display(), {0, 0, 1280, 800}));
}

TEST_F(MutterOverlayTest, RecordingPanelGoesWhereTheHostSaysAndQuits) {
  ShownOverlay overlay(Overlay::Recording, session_->environment(), {});
  ASSERT_TRUE(overlay.shown());
  ChildProcess& recording = overlay.recording();
  recording.send(R"({"command":"position","x":100,"y":50})");
  expectShownAt(overlay, {100, 50, 236, 96});
  recording.send(R"({"command":"state","status":"paused","form":"collapsed"})");
  EXPECT_EQ(Json::parse(recording.readLine(10s).value_or("null")),
            (Json{{"action", "bounds"}, {"x", 100}, {"y", 50}, {"width", 56}, {"height", 56}}));
  EXPECT_TRUE(waitForTopLevelOf(display(), overlay.pid(), 5s, [](const TopLevel& w) {
                return rectOf(w) == Rect{100, 50, 56, 56};
              }).has_value());
  recording.send(R"({"command":"quit"})");
  EXPECT_EQ(recording.waitExit(10s), 0);
}

// The pointer of mutter's seat (not XTest's, which Xwayland does not hand to its windows): a
// press on the pause button, a drag of the header band, and the focus left where it was.
TEST_F(MutterOverlayTest, RecordingPanelTakesPressesAndDragsWithoutTheFocus) {
  std::string error;
  const auto pointer = MutterPointer::start(*session_, error);
  ASSERT_TRUE(pointer) << error;
  const unsigned long focused = client->makeFocusedWindow();
  ShownOverlay overlay(Overlay::Recording, session_->environment(), {});
  ASSERT_TRUE(overlay.shown());
  expectShownAt(overlay, {1028, 688, 236, 96});
  ChildProcess& recording = overlay.recording();
  // The middle of the pause button: view (169, 29), y upwards from the panel's bottom.
  ASSERT_TRUE(pointTo(*pointer, 1028 + 169, 688 + 96 - 29));
  ASSERT_TRUE(pointer->button(true));
  EXPECT_EQ(Json::parse(recording.readLine(10s).value_or("null")), (Json{{"action", "pause"}}));
  ASSERT_TRUE(pointer->button(false));
  // From the header band, 200 points left and 100 up, in steps as a hand moves.
  const int startX = 1028 + 100;
  const int startY = 688 + 96 - 80;
  ASSERT_TRUE(pointTo(*pointer, startX, startY));
  ASSERT_TRUE(pointer->button(true));
  for (int step = 1; step <= 10; ++step) {
    ASSERT_TRUE(pointer->moveTo(startX - 20 * step, startY - 10 * step));
    std::this_thread::sleep_for(15ms);
  }
  ASSERT_TRUE(pointTo(*pointer, startX - 200, startY - 100));
  ASSERT_TRUE(pointer->button(false));
  EXPECT_EQ(Json::parse(recording.readLine(10s).value_or("null")),
            (Json{{"action", "moved"}, {"x", 828}, {"y", 588}, {"width", 236}, {"height", 96}}));
  expectShownAt(overlay, {828, 588, 236, 96});
  EXPECT_EQ(client->focusedWindow(), focused);
}

TEST_F(MutterOverlayTest, MeetingPanelTakesAClickWithoutTheFocus) {
  std::string error;
  const auto pointer = MutterPointer::start(*session_, error);
  ASSERT_TRUE(pointer) << error;
  const unsigned long focused = client->makeFocusedWindow();
  ShownOverlay overlay(Overlay::Meeting, session_->environment(), pages_ / "prompt.html");
  ASSERT_TRUE(overlay.shown());
  expectShownAt(overlay, {400, 12, 480, 68});
  ASSERT_TRUE(pointTo(*pointer, 640, 46));
  ASSERT_TRUE(pointer->button(true));
  ASSERT_TRUE(pointer->button(false));
  const std::string decided = "{\"action\":\"ready\"}\n{\"action\":\"confirm\"}\n";
  EXPECT_TRUE(
      overlay.meeting().waitForOutput([&](std::string_view out) { return out == decided; }, 10s))
      << overlay.meeting().output();
  EXPECT_EQ(client->focusedWindow(), focused);
}

INSTANTIATE_TEST_SUITE_P(, MutterOverlayTest,
                         ::testing::Values(Overlay::Recording, Overlay::Meeting), OverlayNamer());

// Two monitors of different sizes side by side: 1280 × 800, the primary, and 1024 × 768 to its
// right, so that neither the second monitor's origin nor its size is the primary's.
class MutterTwoMonitorTest : public CompositorSuite {
 protected:
  static void SetUpTestSuite() { startSession(Compositor::Mutter, {{1280, 800}, {1024, 768}}); }
};

TEST_P(MutterTwoMonitorTest, DefaultPlaceIsOnTheMonitorUnderThePointer) {
  struct Case {
    const char* monitor;
    int x, y;  // the pointer
    Rect recording, meeting;
  };
  for (const Case& c :
       {Case{"primary", 640, 400, {1028, 688, 236, 96}, {400, 12, 480, 68}},
        Case{"second", 1800, 300, {2052, 656, 236, 96}, {1552, 12, 480, 68}},
        Case{"second, its top-left pixel", 1280, 0, {2052, 656, 236, 96}, {1552, 12, 480, 68}}}) {
    SCOPED_TRACE(c.monitor);
    client->movePointer(c.x, c.y);
    auto overlay = show(GetParam());
    expectShownAt(*overlay, GetParam() == Overlay::Recording ? c.recording : c.meeting);
  }
}

// Host coordinates count from the primary monitor's top-left corner, wherever the point is.
TEST_F(MutterTwoMonitorTest, HostCoordinatesReachTheSecondMonitor) {
  client->movePointer(640, 400);
  ChildProcess overlay(PAVREL_RECORDING_OVERLAY_BIN, display(),
                       variablesOf(session_->environment()));
  overlay.send(R"({"command":"state","status":"recording","form":"expanded","x":1400,"y":100})");
  EXPECT_EQ(Json::parse(overlay.readLine(10s).value_or("null")),
            (Json{{"action", "bounds"}, {"x", 1400}, {"y", 100}, {"width", 236}, {"height", 96}}));
  EXPECT_TRUE(waitForTopLevelOf(display(), overlay.pid(), 10s, [](const TopLevel& w) {
                return rectOf(w) == Rect{1400, 100, 236, 96};
              }).has_value());
}

INSTANTIATE_TEST_SUITE_P(, MutterTwoMonitorTest,
                         ::testing::Values(Overlay::Recording, Overlay::Meeting), OverlayNamer());

// A monitor that goes away with a panel on it, as when a laptop leaves its external screen:
// the panel comes back to its default place on the monitor left, and the recording overlay
// tells the host of the move as it does of a drag's. Two monitors, 1280 × 800 and 1024 × 768.
class MutterMonitorGoesAwayTest : public CompositorSuite {
 protected:
  static void SetUpTestSuite() { startSession(Compositor::Mutter, {{1280, 800}, {1024, 768}}); }
};

// Where on the monitor left it lands is not checked to the point: when the monitors change,
// mutter publishes the new work areas a moment later, so the default place may be counted from
// the old ones (the prompt 32 points lower, say). Within the monitor is what makes it reachable.
TEST_P(MutterMonitorGoesAwayTest, PanelOnItComesBackToTheMonitorLeft) {
  using Layout = std::vector<XwaylandSession::Placement>;
  struct Case {
    const char* what;
    Layout before, after;
    Rect recording, meeting;  // on the monitor that goes away (under the pointer at 1800, 300)
    Rect left;                // the monitor left, at the root's origin
  };
  for (const Case& c : {
           Case{"the second, on the right, goes",
                {{0, 0, true}, {1280, 0, false}},
                {{0, 0, true}},
                {2052, 656, 236, 96},
                {1552, 12, 480, 68},
                {0, 0, 1280, 800}},
           // The primary, on the right, moves to the origin when the left one goes: the panel's
           // place on the root is then off every screen, though it was on the primary.
           Case{"the left one goes and the primary moves to the origin",
                {{0, 32, false}, {1280, 0, true}},
                {{0, 0, false, false}, {0, 0, true}},
                {2052, 656, 236, 96},
                {1552, 12, 480, 68},
                {0, 0, 1024, 768}},
       }) {
    SCOPED_TRACE(c.what);
    std::string error;
    ASSERT_TRUE(session_->arrange(c.before, error)) << error;
    client->movePointer(1800, 300);
    auto overlay = show(GetParam());
    const bool recording = GetParam() == Overlay::Recording;
    ASSERT_TRUE(expectShownAt(*overlay, recording ? c.recording : c.meeting));
    ASSERT_TRUE(session_->arrange(c.after, error)) << error;
    const auto within = [&](const TopLevel& w) {
      return w.x >= c.left.x && w.y >= c.left.y && w.x + w.width <= c.left.x + c.left.width &&
             w.y + w.height <= c.left.y + c.left.height;
    };
    const auto window = waitForTopLevelOf(display(), overlay->pid(), 10s, within);
    ASSERT_TRUE(window.has_value());
    EXPECT_TRUE(within(*window)) << rectOf(*window) << " is not within " << c.left;
    if (recording) {
      // Reported as a drag's end is, in host coordinates: the root's, the primary at its origin.
      EXPECT_EQ(Json::parse(overlay->recording().readLine(10s).value_or("null")),
                (Json{{"action", "moved"},
                      {"x", window->x},
                      {"y", window->y},
                      {"width", 236},
                      {"height", 96}}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, MutterMonitorGoesAwayTest,
                         ::testing::Values(Overlay::Recording, Overlay::Meeting), OverlayNamer());

// The same two monitors laid out as a user may: the smaller one, to the right, is the primary,
// and the other one sits 32 points lower. Host coordinates count from the primary's top-left
// corner, which is not the screen's.
class MutterPrimaryOnTheRightTest : public CompositorSuite {
 protected:
  static void SetUpTestSuite() {
    startSession(Compositor::Mutter, {{1280, 800}, {1024, 768}});
    if (session_ && !session_->arrange({{0, 32, false}, {1280, 0, true}}, startError_)) {
      session_.reset();
    }
  }
};

TEST_F(MutterPrimaryOnTheRightTest, HostCoordinatesCountFromThePrimarysCorner) {
  struct Case {
    int x, y;  // host
    Rect root;
  };
  for (const Case& c : {Case{0, 0, {1280, 0, 236, 96}}, Case{100, 50, {1380, 50, 236, 96}},
                        Case{-1000, 100, {280, 100, 236, 96}}}) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ChildProcess overlay(PAVREL_RECORDING_OVERLAY_BIN, display(),
                         variablesOf(session_->environment()));
    overlay.send(R"({"command":"state","status":"recording","form":"expanded","x":)" +
                 std::to_string(c.x) + R"(,"y":)" + std::to_string(c.y) + "}");
    EXPECT_EQ(Json::parse(overlay.readLine(10s).value_or("null")),
              (Json{{"action", "bounds"}, {"x", c.x}, {"y", c.y}, {"width", 236}, {"height", 96}}));
    EXPECT_TRUE(waitForTopLevelOf(display(), overlay.pid(), 10s, [&](const TopLevel& w) {
                  return rectOf(w) == c.root;
                }).has_value());
  }
}

TEST_P(MutterPrimaryOnTheRightTest, DefaultPlaceIsOnTheMonitorUnderThePointer) {
  struct Case {
    const char* monitor;
    int x, y;  // the pointer, root coordinates
    Rect recording, meeting;
  };
  for (const Case& c : {Case{"left, lower", 640, 400, {1028, 720, 236, 96}, {400, 44, 480, 68}},
                        Case{"primary", 1800, 300, {2052, 656, 236, 96}, {1552, 12, 480, 68}}}) {
    SCOPED_TRACE(c.monitor);
    client->movePointer(c.x, c.y);
    auto overlay = show(GetParam());
    const Rect& root = GetParam() == Overlay::Recording ? c.recording : c.meeting;
    expectShownAt(*overlay, root);
    if (GetParam() == Overlay::Recording) {
      // Reported in host coordinates: from the primary's corner at root (1280, 0).
      EXPECT_EQ(overlay->bounds(), (Json{{"action", "bounds"},
                                         {"x", root.x - 1280},
                                         {"y", root.y},
                                         {"width", 236},
                                         {"height", 96}}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, MutterPrimaryOnTheRightTest,
                         ::testing::Values(Overlay::Recording, Overlay::Meeting), OverlayNamer());

// KDE's compositor, KWin, on its virtual backend with one 1280 × 800 screen. It has no pointer
// of its own that a test can drive from outside and publishes no work area to X clients, so
// the cells here are placement, the window list, the focus, and the stacking order both in X
// and on the screen.
class KWinOverlayTest : public CompositorSuite {
 protected:
  static void SetUpTestSuite() { startSession(Compositor::KWin, {{1280, 800}}); }
  void SetUp() override {
    CompositorSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client->movePointer(640, 400);
  }
};

TEST_P(KWinOverlayTest, MapsAtItsDefaultPlaceUnlistedWithoutTakingTheFocus) {
  expectDefaultPlaceUnlistedWithoutTheFocus(GetParam());
}

TEST_P(KWinOverlayTest, StaysAboveAnX11WindowMappedAfterIt) {
  expectAboveAWindowMappedAfter(GetParam());
}

TEST_P(KWinOverlayTest, StaysAboveAWaylandWindowThatKeepsTheFocus) {
  expectAboveAWaylandWindowThatKeepsTheFocus(GetParam());
}

INSTANTIATE_TEST_SUITE_P(, KWinOverlayTest, ::testing::Values(Overlay::Recording, Overlay::Meeting),
                         OverlayNamer());

}  // namespace
}  // namespace pavrel::e2e
