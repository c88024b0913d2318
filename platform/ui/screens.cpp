/*
 * Finds screens by position and converts between global and host coordinates, working only from
 * what Screens reports.
 */
#include "screens.h"

#include <algorithm>

namespace pavrel::ui {

std::optional<Screen> screenUnderPointer(const Screens& screens) {
  const Point p = screens.pointerLocation();
  for (const Screen& screen : screens.screens()) {
    const Rect& r = screen.frame;
    // Opposite edges differ, so neighbours never both match: x 1920 is off a screen spanning 0 to
    // 1920 and on one starting there.
    if (p.x >= r.minX() && p.x < r.maxX() && p.y > r.minY() && p.y <= r.maxY()) return screen;
  }
  return screens.mainScreen();
}

bool isOffEveryScreen(const Rect& frame, const std::vector<Screen>& screens) {
  if (screens.empty()) return false;
  return std::none_of(screens.begin(), screens.end(), [&](const Screen& screen) {
    const Rect& r = screen.frame;
    return frame.minX() < r.maxX() && r.minX() < frame.maxX() && frame.minY() < r.maxY() &&
           r.minY() < frame.maxY();
  });
}

double primaryTop(const Screens& screens) {
  const auto all = screens.screens();
  return all.empty() ? 0.0 : all.front().frame.maxY();
}

Point hostPointFromGlobal(Point global, double top) {
  return {global.x, top - global.y};
}

Point globalPointFromHost(Point host, double top) {
  return {host.x, top - host.y};
}

Rect hostRectFromGlobal(const Rect& global, double top) {
  // The host corner is the top one: with top 1080, y 100 and height 50 give 930.
  return {global.minX(), top - global.maxY(), global.width, global.height};
}

}  // namespace pavrel::ui
