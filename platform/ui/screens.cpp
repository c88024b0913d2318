#include "screens.h"

namespace pavrel::ui {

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
