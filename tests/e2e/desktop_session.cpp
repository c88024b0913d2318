#include "desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace pavrel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a program of that name is on PATH, where the tests start it from.
bool installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Polls until `done` holds or the time is up.
template <typename Condition>
bool waitUntil(Condition done, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A window manager owns WM_S0 and a compositor _NET_WM_CM_S0 once they have taken over.
bool waitForSelection(const std::string& display, const char* name, milliseconds timeout) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const Atom selection = XInternAtom(d, name, False);
  const bool owned = waitUntil([&] { return XGetSelectionOwner(d, selection) != None; }, timeout);
  XCloseDisplay(d);
  return owned;
}

// Openbox owns its selection before it has finished starting, and a window mapped in between
// may never be framed: a throwaway window mapped (again, while it is not) until it shows says
// that it manages windows.
bool waitUntilManaging(const std::string& display, milliseconds timeout) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  auto lastMap = Clock::now() - 1s;
  const bool managed = waitUntil(
      [&] {
        XWindowAttributes attributes{};
        XGetWindowAttributes(d, probe, &attributes);
        if (attributes.map_state == IsViewable) return true;
        if (Clock::now() - lastMap > 250ms) {
          XMapWindow(d, probe);
          XSync(d, False);
          lastMap = Clock::now();
        }
        return false;
      },
      timeout);
  XDestroyWindow(d, probe);
  XCloseDisplay(d);
  return managed;
}

std::unique_ptr<RunningProgram> run(std::vector<std::string> argv, const std::string& display) {
  RunningProgram::Options options;
  options.argv = std::move(argv);
  options.env = {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}};
  return std::make_unique<RunningProgram>(options);
}

// Asks the program (and whatever it started in its process group) to end, then kills what is
// left; the program itself is reaped by its RunningProgram.
void stop(std::unique_ptr<RunningProgram>& program) {
  if (!program) return;
  kill(-program->pid(), SIGTERM);
  if (!program->waitForExit(3s)) kill(-program->pid(), SIGKILL);
  program.reset();
}

// A window may go away between listing and reading it: that is no failure of the test's.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

long windowPid(Display* d, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (count == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return pid;
}

}  // namespace

const char* desktopName(Desktop desktop) {
  switch (desktop) {
    case Desktop::Bare:
      return "Bare";
    case Desktop::Openbox:
      return "Openbox";
    case Desktop::OpenboxPicom:
      return "OpenboxPicom";
  }
  return "?";
}

std::string desktopUnavailable(Desktop desktop) {
  if (desktop != Desktop::Bare && !installed("openbox")) {
    return "openbox is not installed (scripts/setup installs it)";
  }
  if (desktop == Desktop::OpenboxPicom && !installed("picom")) {
    return "picom is not installed (scripts/setup installs it)";
  }
  return "";
}

std::unique_ptr<DesktopSession> DesktopSession::start(Desktop desktop, const std::string& display,
                                                      std::string& error) {
  std::unique_ptr<DesktopSession> session(new DesktopSession);
  session->display_ = display;
  if (desktop == Desktop::Bare) return session;
  // No session manager, and the stock configuration whatever the user running the tests has.
  session->windowManager_ =
      run({"openbox", "--sm-disable", "--config-file", "/etc/xdg/openbox/rc.xml"}, display);
  if (!waitForSelection(display, "WM_S0", 10s) || !waitUntilManaging(display, 10s)) {
    error = "openbox did not take over the screen: " + session->windowManager_->errorText();
    return nullptr;
  }
  if (desktop == Desktop::OpenboxPicom && !session->startCompositor(error)) return nullptr;
  return session;
}

bool DesktopSession::startCompositor(std::string& error) {
  // No configuration file: no shadows, fading or transparency rules of its own.
  compositor_ =
      run({"picom", "--backend", "xrender", "--no-vsync", "--config", "/dev/null"}, display_);
  if (!waitForSelection(display_, "_NET_WM_CM_S0", 10s)) {
    error = "picom did not take over the screen: " + compositor_->errorText();
    return false;
  }
  return true;
}

void DesktopSession::stopCompositor() {
  stop(compositor_);
}

DesktopSession::~DesktopSession() {
  stop(compositor_);
  stop(windowManager_);
}

std::string waylandUnavailable() {
  for (const char* program : {"weston", "Xwayland"}) {
    if (!installed(program)) {
      return std::string(program) +
             " is not installed (scripts/setup installs weston and xwayland)";
    }
  }
  return "";
}

std::unique_ptr<WestonSession> WestonSession::start(std::string& error) {
  std::unique_ptr<WestonSession> session(new WestonSession);
  char pattern[] = "/tmp/pavrel-weston-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error = "mkdtemp failed";
    return nullptr;
  }
  session->runtimeDir_ = pattern;
  session->socket_ = "wayland-pavrel";
  RunningProgram::Options options;
  options.argv = {"weston",        "--backend=headless-backend.so",
                  "--xwayland",    "--socket=" + session->socket_,
                  "--width=1280",  "--height=800",
                  "--idle-time=0", "--no-config"};
  options.env = {{"XDG_RUNTIME_DIR", session->runtimeDir_},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
  session->weston_ = std::make_unique<RunningProgram>(options);
  // Weston opens the X display itself and starts Xwayland when the first client connects.
  const std::string said = "xserver listening on display ";
  const auto line = session->weston_->waitForLine(
      [&](const std::string& text) { return text.find(said) != std::string::npos; }, 10s);
  if (!line) {
    error = "weston did not open an X display: " + session->weston_->errorText();
    return nullptr;
  }
  const std::string text = session->weston_->errorLines()[*line];
  session->xDisplay_ = text.substr(text.find(said) + said.size());
  // The first client starts Xwayland; weston's window manager then takes over its screen.
  if (!waitForSelection(session->xDisplay_, "WM_S0", 20s)) {
    error = "Xwayland or weston's window manager did not start: " + session->weston_->errorText();
    return nullptr;
  }
  return session;
}

WestonSession::~WestonSession() {
  stop(weston_);
  std::error_code ignored;
  if (!runtimeDir_.empty()) fs::remove_all(runtimeDir_, ignored);
}

std::vector<TopLevel> topLevels(const std::string& display) {
  std::vector<TopLevel> result;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return result;
  const auto previousHandler = XSetErrorHandler(ignoreErrors);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(d, children[i], &attributes) == 0) continue;
      TopLevel window;
      window.id = children[i];
      window.x = attributes.x;
      window.y = attributes.y;
      window.width = attributes.width;
      window.height = attributes.height;
      window.overrideRedirect = attributes.override_redirect != 0;
      window.viewable = attributes.map_state == IsViewable;
      int bounding = 0;
      int clip = 0;
      int ignored = 0;
      unsigned int size = 0;
      XShapeQueryExtents(d, children[i], &bounding, &ignored, &ignored, &size, &size, &clip,
                         &ignored, &ignored, &size, &size);
      window.shaped = bounding != 0;
      window.pid = windowPid(d, children[i]);
      result.push_back(window);
    }
    if (children != nullptr) XFree(children);
  }
  XSync(d, False);
  XSetErrorHandler(previousHandler);
  XCloseDisplay(d);
  return result;
}

std::optional<TopLevel> waitForTopLevelOf(const std::string& display, long pid,
                                          milliseconds timeout,
                                          const std::function<bool(const TopLevel&)>& until) {
  std::optional<TopLevel> found;
  waitUntil(
      [&] {
        for (const TopLevel& window : topLevels(display)) {
          if (window.pid == pid && window.viewable) found = window;
        }
        return found.has_value() && (!until || until(*found));
      },
      timeout);
  return found;
}

}  // namespace pavrel::e2e
