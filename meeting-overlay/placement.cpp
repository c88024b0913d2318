/*
 * Chooses the panel's frame from a screen's work area; after a screen change the same two steps
 * run again, but only for a frame that is off every screen.
 */
#include "placement.h"

namespace pavrel::meeting {

ui::Rect workAreaForPanel(const ui::Screens& screens) {
  if (const auto screen = ui::screenUnderPointer(screens)) return screen->visibleFrame;
  return ui::Rect{0, 0, kPanelSize.width, kPanelSize.height};
}

ui::Rect panelFrame(const ui::Rect& workArea) {
  const double x = static_cast<double>(ui::roundToInt64(workArea.midX() - kPanelSize.width / 2));
  // y grows upwards, so the top is maxY: work area {0, 25, 1440, 875} gives 900 - 68 - 12 = 820.
  const double y = workArea.maxY() - kPanelSize.height - kTopGap;
  return ui::Rect{x, y, kPanelSize.width, kPanelSize.height};
}

std::optional<ui::Rect> frameAfterScreensChanged(const ui::Rect& frame,
                                                 const ui::Screens& screens) {
  if (!ui::isOffEveryScreen(frame, screens.screens())) return std::nullopt;
  return panelFrame(workAreaForPanel(screens));
}

}  // namespace pavrel::meeting
