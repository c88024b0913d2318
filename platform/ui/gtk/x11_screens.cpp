/*
 * Reports the monitors and the pointer in global coordinates, converting from GDK's root
 * coordinates. The layout is asked of GDK on each call rather than cached, so results follow the
 * monitors as they are now. space() builds the conversion that screens() and pointerLocation()
 * apply, and mainScreen() relies on screens() putting the primary first.
 */
#include "gtk/x11_screens.h"

#include <gtk/gtk.h>

namespace pavrel::ui::gtk {
namespace {

Rect toRect(const GdkRectangle& r) {
  return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

// The primary monitor, or the first one when none is marked primary (plain X servers).
GdkMonitor* primaryMonitor(GdkDisplay* display) {
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) {
    primary = gdk_display_get_monitor(display, 0);
  }
  return primary;
}

}  // namespace

X11Screens::~X11Screens() {
  // The handler was connected with this object as its data, so it must be gone before the object
  // is; 0 means none was connected.
  if (monitorsHandler_ != 0) {
    g_signal_handler_disconnect(gdk_screen_get_default(), monitorsHandler_);
  }
}

void X11Screens::onLayoutChanged(std::function<void()> changed) {
  layoutChanged_ = std::move(changed);
  // Connected once: the handler looks up layoutChanged_ at each signal, so a later call swaps the
  // function without a second connection that would run it twice.
  if (monitorsHandler_ == 0) {
    monitorsHandler_ = g_signal_connect(gdk_screen_get_default(), "monitors-changed",
                                        G_CALLBACK(onMonitorsChanged), this);
  }
}

void X11Screens::onMonitorsChanged(GdkScreen*, gpointer self) {
  auto* screens = static_cast<X11Screens*>(self);
  // Calling an empty std::function would throw through GLib's C frames.
  if (screens->layoutChanged_) screens->layoutChanged_();
}

DesktopSpace X11Screens::space() const {
  GdkMonitor* primary = primaryMonitor(gdk_display_get_default());
  if (primary == nullptr) return DesktopSpace(Rect{});
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(primary, &geometry);
  return DesktopSpace(toRect(geometry));
}

std::vector<Screen> X11Screens::screens() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* primary = primaryMonitor(display);
  const DesktopSpace desktop = space();
  auto screenOf = [&](GdkMonitor* monitor) {
    GdkRectangle geometry{};
    GdkRectangle workarea{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    return Screen{desktop.globalFromRoot(toRect(geometry)),
                  desktop.globalFromRoot(toRect(workarea))};
  };
  std::vector<Screen> result;
  if (primary == nullptr) return result;
  result.push_back(screenOf(primary));
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    // Already added ahead of the loop. With monitors A, B, C and B primary, the result is B, A, C.
    if (monitor != primary) result.push_back(screenOf(monitor));
  }
  return result;
}

std::optional<Screen> X11Screens::mainScreen() const {
  // No window of ours ever has focus, so the screen new windows go to is the primary.
  auto all = screens();
  if (all.empty()) return std::nullopt;
  return all.front();
}

Point X11Screens::pointerLocation() const {
  if (eventPointer_) return space().globalFromRoot(*eventPointer_);
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  // Without a pointer device the answer is the global origin.
  if (pointer == nullptr) return {};
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return space().globalFromRoot(Point{double(x), double(y)});
}

}  // namespace pavrel::ui::gtk
