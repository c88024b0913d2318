#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "desktop_session.h"
#include "overlay_harness.h"
#include "running_program.h"

// Both overlays in a Wayland session: weston on its headless backend, the overlays on its
// Xwayland display, as on a desktop where DISPLAY and WAYLAND_DISPLAY are both set. XTest
// events do not reach Xwayland's windows and its screen cannot be read back, so these check
// what X itself tells: the panels map at the host's coordinates, unmanaged, without taking
// the focus, and the programs end as the host asks. (Headless weston has no seat: its window
// manager gives the X focus to no window at all, so "not taken" is all that can be seen.)
namespace pavrel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class WaylandOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = waylandUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    weston = WestonSession::start(error);
    ASSERT_TRUE(weston) << error;
    client = std::make_unique<XClient>(weston->xDisplay());
    ASSERT_TRUE(client->ok()) << "cannot open Xwayland's display " << weston->xDisplay();
    focused = client->focusedWindow();
  }
  void TearDown() override {
    std::error_code ignored;
    if (!pages.empty()) fs::remove_all(pages, ignored);
  }

  // What a program of a Wayland session finds in its environment.
  std::vector<std::pair<std::string, std::string>> sessionEnvironment() const {
    return {{"WAYLAND_DISPLAY", weston->waylandDisplay()},
            {"XDG_RUNTIME_DIR", weston->runtimeDir()},
            {"XDG_SESSION_TYPE", "wayland"}};
  }

  // The bounds line may come before the X server has moved the window: polled until it has.
  void expectMappedAt(long pid, std::vector<int> rect) {
    const auto window = waitForTopLevelOf(weston->xDisplay(), pid, 10s, [&](const TopLevel& w) {
      return std::vector{w.x, w.y, w.width, w.height} == rect;
    });
    ASSERT_TRUE(window.has_value()) << "no window of the overlay's on Xwayland's display";
    EXPECT_EQ((std::vector{window->x, window->y, window->width, window->height}), rect);
    EXPECT_TRUE(window->overrideRedirect);
    EXPECT_EQ(client->focusedWindow(), focused);
    EXPECT_NE(client->focusedWindow(), window->id);
  }

  std::unique_ptr<WestonSession> weston;
  std::unique_ptr<XClient> client;
  unsigned long focused = 0;
  fs::path pages;  // the meeting overlay's, removed at the end
};

TEST_F(WaylandOverlayTest, RecordingOverlayMapsAtTheHostsCoordinatesAndQuits) {
  ChildProcess overlay(PAVREL_RECORDING_OVERLAY_BIN, weston->xDisplay(), sessionEnvironment());
  ASSERT_TRUE(overlay.send(R"({"command":"state","status":"recording","form":"expanded"})"));
  // Weston's output is 1280 × 800: 16 points inside its bottom-right corner.
  EXPECT_EQ(Json::parse(overlay.readLine(10s).value_or("null")),
            (Json{{"action", "bounds"}, {"x", 1028}, {"y", 688}, {"width", 236}, {"height", 96}}));
  expectMappedAt(overlay.pid(), {1028, 688, 236, 96});
  ASSERT_TRUE(overlay.send(R"({"command":"position","x":100,"y":50})"));
  ASSERT_TRUE(overlay.send(R"({"command":"state","status":"paused","form":"collapsed"})"));
  EXPECT_EQ(Json::parse(overlay.readLine(10s).value_or("null")),
            (Json{{"action", "bounds"}, {"x", 100}, {"y", 50}, {"width", 56}, {"height", 56}}));
  expectMappedAt(overlay.pid(), {100, 50, 56, 56});
  ASSERT_TRUE(overlay.send(R"({"command":"quit"})"));
  EXPECT_EQ(overlay.waitExit(10s), 0);
}

TEST_F(WaylandOverlayTest, MeetingOverlayShowsItsPageAtTheTopCentreAndEndsOnSigterm) {
  char pattern[] = "/tmp/meeting-overlay-wayland-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  pages = pattern;
  std::ofstream(pages / "prompt.html") << R"html(<!doctype html><html><head><style>
    html, body { margin: 0; background: transparent; }
    div { width: 480px; height: 68px; background: rgb(40, 90, 200); }
  </style></head><body><div></div></body></html>)html";
  RunningProgram::Options options;
  options.argv = {PAVREL_MEETING_OVERLAY_BIN, (pages / "prompt.html").string(), "linux", "en",
                  "meeting"};
  options.env = {{"DISPLAY", weston->xDisplay()}};
  for (const auto& [name, value] : sessionEnvironment()) options.env[name] = value;
  RunningProgram overlay(options);
  const std::string ready = "{\"action\":\"ready\"}\n";
  EXPECT_TRUE(overlay.waitForOutput([&](std::string_view out) { return out == ready; }, 20s))
      << overlay.output() << overlay.errorText();
  expectMappedAt(overlay.pid(), {400, 12, 480, 68});
  overlay.sendSignal(SIGTERM);
  const auto exit = overlay.waitForExit(10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGTERM);
  EXPECT_EQ(overlay.errorText(), "");
}

}  // namespace
}  // namespace pavrel::e2e
