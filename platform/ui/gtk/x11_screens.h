#pragma once

#include "desktop_space.h"
#include "screens.h"

namespace pavrel::ui::gtk {

// The monitors and the pointer of GDK's default display.
class X11Screens : public Screens {
 public:
  std::vector<Screen> screens() const override;
  std::optional<Screen> mainScreen() const override;
  Point pointerLocation() const override;

  // The conversion for the monitor layout of this moment.
  DesktopSpace space() const;

  // While a pointer event is handled, the pointer is where that event says (root coordinates),
  // not where it has moved to since: a drag then follows the events exactly even when the
  // main loop runs behind. Nothing goes back to asking the server.
  void setEventPointer(std::optional<Point> root) { eventPointer_ = root; }

 private:
  std::optional<Point> eventPointer_;
};

}  // namespace pavrel::ui::gtk
