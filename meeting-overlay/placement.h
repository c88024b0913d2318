#pragma once

#include <optional>

#include "geometry.h"
#include "screens.h"

namespace pavrel::meeting {

// The panel, in points.
inline constexpr ui::Size kPanelSize{480, 68};
inline constexpr double kTopGap = 12;  // between the top of the work area and the panel
inline constexpr double kCornerRadius = 12;

// The work area of the monitor under the pointer; of the main monitor when none is under it;
// the panel's own size at the origin when there is no monitor at all.
ui::Rect workAreaForPanel(const ui::Screens& screens);

// Centred horizontally on the work area (x rounded, halves away from zero), its top edge 12
// points below the work area's top. Global coordinates.
ui::Rect panelFrame(const ui::Rect& workArea);

// After the monitors changed: the panel's default place for the new layout when its frame now
// lies on no screen (its monitor went away), else nothing, and it stays where it is.
std::optional<ui::Rect> frameAfterScreensChanged(const ui::Rect& frame, const ui::Screens& screens);

}  // namespace pavrel::meeting
