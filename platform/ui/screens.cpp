#include "screens.h"

namespace pavrel::ui {

std::optional<Screen> screenUnderPointer(const Screens& screens) {
  const Point p = screens.pointerLocation();
  for (const Screen& screen : screens.screens()) {
    const Rect& r = screen.frame;
    if (p.x >= r.minX() && p.x < r.maxX() && p.y > r.minY() && p.y <= r.maxY()) return screen;
  }
  return screens.mainScreen();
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
  return {global.minX(), top - global.maxY(), global.width, global.height};
}

}  // namespace pavrel::ui
