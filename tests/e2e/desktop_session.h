#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "running_program.h"

struct sd_bus;

namespace pavrel::e2e {
// A client connection to a D-Bus bus, closed (after flushing) when it goes.
using BusConnection = std::unique_ptr<sd_bus, void (*)(sd_bus*)>;
// Connects to the bus at `address` (a test session's own); null with `status` (a negative errno)
// and `error` set when it cannot.
BusConnection connectToBus(const std::string& address, int& status, std::string& error);
}  // namespace pavrel::e2e

// The desktops the overlays meet: a window manager (openbox) and a compositor (picom) on the
// test's private X display, and Wayland sessions with Xwayland: weston and GNOME's mutter, both
// headless. Every process started here ends with its owner, also when a test fails.
namespace pavrel::e2e {

// Bare: the X server alone. Openbox: a stacking window manager that decorates, places and
// focuses the windows it manages. OpenboxPicom: the same with a compositor, so that ARGB
// windows are blended with what is beneath them.
enum class Desktop { Bare, Openbox, OpenboxPicom };

const char* desktopName(Desktop desktop);
inline void PrintTo(Desktop desktop, std::ostream* out) {
  *out << desktopName(desktop);
}
// Why tests cannot run on that desktop here (a program is not installed); empty when they can.
std::string desktopUnavailable(Desktop desktop);

// Names the instances of a suite run on every desktop: Suite.Test/Bare, /Openbox, /OpenboxPicom.
struct DesktopNamer {
  std::string operator()(const ::testing::TestParamInfo<Desktop>& info) const {
    return desktopName(info.param);
  }
};
#define PAVREL_ON_EVERY_DESKTOP(Suite)                                                 \
  INSTANTIATE_TEST_SUITE_P(                                                            \
      , Suite,                                                                         \
      ::testing::Values(::pavrel::e2e::Desktop::Bare, ::pavrel::e2e::Desktop::Openbox, \
                        ::pavrel::e2e::Desktop::OpenboxPicom),                         \
      ::pavrel::e2e::DesktopNamer())

// The window manager and compositor of a desktop, running on an X display until destroyed.
class DesktopSession {
 public:
  // Starts them and waits until they have taken over the screen (they own their selections);
  // on failure returns null and says why in `error`. Bare starts nothing.
  static std::unique_ptr<DesktopSession> start(Desktop desktop, const std::string& display,
                                               std::string& error);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  bool composited() const { return compositor_ != nullptr; }
  // Starts picom, or ends it, as a desktop's compositor
  // starts late, restarts or is switched off; starting waits until it has taken over.
  bool startCompositor(std::string& error);
  void stopCompositor();

 private:
  DesktopSession() = default;

  std::string display_;
  std::unique_ptr<RunningProgram> windowManager_;
  std::unique_ptr<RunningProgram> compositor_;
};

// Why a Wayland session cannot run here (weston or Xwayland is not installed); empty when it can.
std::string waylandUnavailable();

// A weston compositor on its headless backend with Xwayland, in a runtime folder of its own;
// started once Xwayland runs and weston manages its windows.
class WestonSession {
 public:
  static std::unique_ptr<WestonSession> start(std::string& error);
  ~WestonSession();
  WestonSession(const WestonSession&) = delete;
  WestonSession& operator=(const WestonSession&) = delete;

  const std::string& xDisplay() const { return xDisplay_; }  // ":N", Xwayland's
  const std::string& runtimeDir() const { return runtimeDir_; }
  const std::string& waylandDisplay() const { return socket_; }

 private:
  WestonSession() = default;

  std::string runtimeDir_;
  std::string socket_;
  std::string xDisplay_;
  std::unique_ptr<RunningProgram> weston_;
};

// The Wayland compositors of GNOME and KDE, each headless with Xwayland.
enum class Compositor { Mutter, KWin };
// Why that compositor cannot run here (it, Xwayland or dbus-daemon is not installed); empty
// when it can.
std::string compositorUnavailable(Compositor compositor);

// GNOME's compositor, mutter, on its headless backend with virtual monitors, or KDE's, KWin,
// on its virtual backend (one screen), each with Xwayland, on a D-Bus session bus of its own
// and in a folder of its own (runtime, home, configuration), mutter's settings kept in memory:
// nothing of the user's session is read or written. KWin lets any client of that bus take
// screenshots (org.kde.KWin.ScreenShot2). Where Xwayland asks for an X authority
// cookie (mutter's does), the test process's own X clients use it too while the session runs
// (XAUTHORITY). The programs end with the session, or with the test runner if it dies.
class XwaylandSession {
 public:
  struct Monitor {
    int width = 0;
    int height = 0;
  };
  // Mutter lays the monitors side by side from the left, in this order; the first is primary.
  // KWin takes the first one's size. Started once Xwayland runs and the compositor manages its
  // windows (and, mutter, publishes the work area).
  static std::unique_ptr<XwaylandSession> start(Compositor compositor,
                                                const std::vector<Monitor>& monitors,
                                                std::string& error);
  ~XwaylandSession();
  XwaylandSession(const XwaylandSession&) = delete;
  XwaylandSession& operator=(const XwaylandSession&) = delete;

  const std::string& xDisplay() const { return xDisplay_; }  // ":N", Xwayland's

  // Mutter only: lays the monitors out anew, as a user does in the display settings (kept in the
  // session's own configuration folder): one position each, in the order given to start(), and
  // which is primary; a monitor left out, or not `on`, is turned off. Waits until Xwayland's
  // screen has the new size.
  struct Placement {
    int x = 0;
    int y = 0;
    bool primary = false;
    bool on = true;
  };
  bool arrange(const std::vector<Placement>& placements, std::string& error);

  // What a program of this session finds in its environment: both displays, the X authority
  // file, the runtime folder and the session bus.
  std::map<std::string, std::optional<std::string>> environment() const;

 private:
  XwaylandSession() = default;

  std::string folder_;
  std::vector<Monitor> monitors_;
  std::string xDisplay_;
  std::string xAuthority_;
  std::optional<std::string> previousXAuthority_;
  std::unique_ptr<RunningProgram> bus_;
  std::unique_ptr<RunningProgram> compositor_;
};

// A top-level window as the X server has it: a child of the root window.
struct TopLevel {
  unsigned long id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool overrideRedirect = false;
  bool viewable = false;
  bool shaped = false;  // has a bounding shape (a see-through outline)
  long pid = 0;         // _NET_WM_PID, 0 without one
};

// The root window's children from the bottom of the stack to the top; empty when the display
// cannot be opened.
std::vector<TopLevel> topLevels(const std::string& display);
// The viewable top-level window of that process, polled until it shows (and `until` holds for
// it, when given) or the time is up; then the last one seen, if any.
std::optional<TopLevel> waitForTopLevelOf(const std::string& display, long pid,
                                          std::chrono::milliseconds timeout,
                                          const std::function<bool(const TopLevel&)>& until = {});

// The pointer of mutter's own seat, driven through its remote-desktop interface on the session
// bus: moves and presses that reach Xwayland's windows as a user's do. (XTest's presses do not:
// Xwayland hands them to the window under the Wayland pointer, and headless mutter has no
// pointer until a remote-desktop session makes one.) For a session of one monitor: the first
// move pins the pointer to the monitor's top-left corner, and moves are relative from there.
class MutterPointer {
 public:
  static std::unique_ptr<MutterPointer> start(const XwaylandSession& session, std::string& error);
  ~MutterPointer();
  MutterPointer(const MutterPointer&) = delete;
  MutterPointer& operator=(const MutterPointer&) = delete;

  bool moveTo(int x, int y);  // root coordinates
  bool button(bool down);     // the left button
  // Presses and releases a key (an evdev code) on the session's keyboard, which mutter makes at
  // its first key: until then the headless seat has no keyboard, and no Wayland window ever
  // gets the keyboard focus.
  bool tapKey(int code);

 private:
  MutterPointer() = default;
  template <typename... Args>
  bool call(const char* method, const char* types, Args... args);

  BusConnection bus_{nullptr, nullptr};
  std::string path_;  // the remote-desktop session's object
  std::optional<std::pair<int, int>> at_;
  std::string error_;
};

// Dock windows, as a desktop shell's top bar and docks: each a _NET_WM_WINDOW_TYPE_DOCK with a
// strut, for which a window manager keeps room free (the work area shrinks). They go away
// with the object.
class Docks {
 public:
  struct Dock {
    int x, y, width, height;
    // _NET_WM_STRUT_PARTIAL: left, right, top, bottom, then each one's start and end.
    std::array<long, 12> strut;
  };
  Docks(const std::string& display, const std::vector<Dock>& docks);
  ~Docks();
  Docks(const Docks&) = delete;
  Docks& operator=(const Docks&) = delete;

 private:
  void* display_;  // Display*, kept out of this header
};

// The root window's top-level child that holds `window` (a window manager's frame, or the
// window itself); 0 when there is none.
unsigned long topLevelOf(const std::string& display, unsigned long window);
// The windows a window manager lists for task bars and pagers (_NET_CLIENT_LIST and
// _NET_CLIENT_LIST_STACKING together).
std::vector<unsigned long> listedWindows(const std::string& display);
// The work area a window manager publishes (_NET_WORKAREA of the first desktop): x, y, width,
// height; empty when there is none.
std::vector<long> workArea(const std::string& display);

}  // namespace pavrel::e2e
