#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "desktop_space.h"
#include "screens.h"

namespace pavrel::ui::gtk {

// The monitors and the pointer of GDK's default display.
class X11Screens : public Screens {
 public:
  X11Screens() = default;
  ~X11Screens() override;
  X11Screens(const X11Screens&) = delete;
  X11Screens& operator=(const X11Screens&) = delete;

  std::vector<Screen> screens() const override;
  std::optional<Screen> mainScreen() const override;
  Point pointerLocation() const override;

  // The conversion for the monitor layout of this moment.
  DesktopSpace space() const;

  // While a pointer event is handled, the pointer is where that event says (root coordinates),
  // not where it has moved to since: a drag then follows the events exactly even when the
  // main loop runs behind. Nothing goes back to asking the server.
  void setEventPointer(std::optional<Point> root) { eventPointer_ = root; }

  // Runs `changed` whenever the monitor layout has changed (a monitor added, removed, moved,
  // resized, or another made primary), once the new layout is in place. One handler; a later
  // call replaces it.
  void onLayoutChanged(std::function<void()> changed);

 private:
  static void onMonitorsChanged(GdkScreen*, gpointer self);

  std::optional<Point> eventPointer_;
  std::function<void()> layoutChanged_;
  gulong monitorsHandler_ = 0;
};

}  // namespace pavrel::ui::gtk
