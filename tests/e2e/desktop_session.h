#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "running_program.h"

// The desktops the overlays meet: a window manager (openbox) and a compositor (picom) on the
// test's private X display, and a Wayland session (weston, headless) with Xwayland. Every
// process started here ends with its owner, also when a test fails.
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

}  // namespace pavrel::e2e
