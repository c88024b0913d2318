#pragma once

#include <optional>
#include <vector>

#include "geometry.h"

namespace pavrel::ui {

// One monitor in the global screen space: origin at the primary screen's bottom-left corner,
// y upwards, in points.
struct Screen {
  Rect frame;         // the whole monitor
  Rect visibleFrame;  // without panels, docks and other reserved areas
};

// The monitors and the pointer, as the desktop reports them now.
class Screens {
 public:
  virtual ~Screens() = default;
  // Every monitor, the primary first; empty when the desktop reports none.
  virtual std::vector<Screen> screens() const = 0;
  // The screen new windows go to by default; nothing when there is no screen.
  virtual std::optional<Screen> mainScreen() const = 0;
  // The pointer position in global coordinates.
  virtual Point pointerLocation() const = 0;
};

// The screen whose frame holds the pointer, else the main screen; nothing without screens. A
// pointer on a screen's left or top edge is on it (its position names the pixel above it).
std::optional<Screen> screenUnderPointer(const Screens& screens);

// Whether a frame lies on no screen at all (touching an edge is not lying on it): after the
// monitors change, a panel left there could be neither seen nor reached. False without screens,
// as while monitors are being re-laid there is nowhere better to go.
bool isOffEveryScreen(const Rect& frame, const std::vector<Screen>& screens);

// The top edge of the primary screen (0 without screens): the line from which host
// coordinates count downwards.
double primaryTop(const Screens& screens);

// Host coordinates: top-left origin at the primary screen's top-left corner, y downwards.
// A rectangle is given by its top-left corner.
Point hostPointFromGlobal(Point global, double primaryTop);
Point globalPointFromHost(Point host, double primaryTop);
Rect hostRectFromGlobal(const Rect& global, double primaryTop);

}  // namespace pavrel::ui
