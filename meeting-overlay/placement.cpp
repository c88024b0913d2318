#include "placement.h"

namespace pavrel::meeting {

bool pointerInRect(ui::Point pointer, const ui::Rect& rect) {
  return pointer.x >= rect.minX() && pointer.x < rect.maxX() && pointer.y > rect.minY() &&
         pointer.y <= rect.maxY();
}

ui::Rect workAreaForPanel(const ui::Screens& screens) {
  const ui::Point pointer = screens.pointerLocation();
  for (const ui::Screen& screen : screens.screens()) {
    if (pointerInRect(pointer, screen.frame)) return screen.visibleFrame;
  }
  if (const auto main = screens.mainScreen()) return main->visibleFrame;
  return ui::Rect{0, 0, kPanelSize.width, kPanelSize.height};
}

ui::Rect panelFrame(const ui::Rect& workArea) {
  const double x = static_cast<double>(ui::roundToInt64(workArea.midX() - kPanelSize.width / 2));
  const double y = workArea.maxY() - kPanelSize.height - kTopGap;
  return ui::Rect{x, y, kPanelSize.width, kPanelSize.height};
}

}  // namespace pavrel::meeting
