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
};

}  // namespace pavrel::ui::gtk
