#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "overlay_controller.h"
#include "testing/fd_capture.h"
#include "ui/testing/fake_application.h"
#include "ui/testing/fake_panel.h"
#include "ui/testing/fake_screens.h"
#include "ui/testing/fake_symbols.h"

namespace pavrel::overlay::testing {

// A controller over doubles: one 1280 × 800 primary screen whose bottom 40 points are taken
// by a dock, the pointer in its middle.
class OverlayFixture {
 public:
  OverlayFixture() {
    useScreens({ui::Screen{{0, 0, 1280, 800}, {0, 40, 1280, 760}}});
    screens.pointer = {640, 400};
  }

  void useScreens(std::vector<ui::Screen> list) {
    screens.list = list;
    screens.main = list.empty() ? std::nullopt : std::optional(list.front());
  }

  // Handles one command line and returns everything written to standard output meanwhile.
  std::string send(const std::string& line) {
    pavrel::testing::FdCapture out(STDOUT_FILENO);
    if (auto command = parseCommandLine(line)) controller.handle(*command);
    return out.finish();
  }

  ui::testing::FakePanel* panel() { return factory.made.empty() ? nullptr : factory.made.front(); }

  ui::testing::FakeApplication application;
  ui::testing::FakePanelFactory factory;
  ui::testing::FakeScreens screens;
  ui::testing::FakeSymbols symbols;
  OverlayController controller{application, factory, screens, symbols};
};

inline std::string boundsLine(const char* action, int x, int y, int width, int height) {
  return "{\"action\":\"" + std::string(action) + "\",\"height\":" + std::to_string(height) +
         ",\"width\":" + std::to_string(width) + ",\"x\":" + std::to_string(x) +
         ",\"y\":" + std::to_string(y) + "}\n";
}

}  // namespace pavrel::overlay::testing
