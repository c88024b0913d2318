#include "desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <signal.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace pavrel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where a program of that name is on PATH, where the tests start it from; empty when nowhere.
std::string programPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

bool installed(const std::string& program) {
  return !programPath(program).empty();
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

// A whole property of 32-bit items (X hands them to clients as longs); empty without one.
std::vector<unsigned long> cardinals(Display* d, Window window, const char* name, Atom type) {
  std::vector<unsigned long> values;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 4096, False, type, &actual,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      const auto* items = reinterpret_cast<unsigned long*>(data);
      values.assign(items, items + count);
    }
    XFree(data);
  }
  return values;
}

// The X server a Wayland compositor started as its child: the display it serves and its X
// authority file, read from its command line.
struct XwaylandServer {
  std::string display;
  std::string authority;
};

std::optional<XwaylandServer> xwaylandChildOf(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (line.substr(open + 1, close - open - 1) != "Xwayland" ||
        std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) {
      continue;
    }
    std::ifstream cmdline(entry.path() / "cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    XwaylandServer server;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i].size() > 1 && args[i][0] == ':') server.display = args[i];
      if (args[i] == "-auth" && i + 1 < args.size()) server.authority = args[i + 1];
    }
    if (!server.display.empty()) return server;
  }
  return std::nullopt;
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

std::string compositorUnavailable(Compositor compositor) {
  const char* program = compositor == Compositor::Mutter ? "mutter" : "kwin_wayland";
  for (const char* needed : {program, "Xwayland", "dbus-daemon"}) {
    if (!installed(needed)) {
      return std::string(needed) + " is not installed (scripts/setup installs " +
             (compositor == Compositor::Mutter ? "mutter" : "kwin-wayland") +
             ", xwayland and dbus-daemon)";
    }
  }
  return "";
}

std::unique_ptr<XwaylandSession> XwaylandSession::start(Compositor compositor,
                                                        const std::vector<Monitor>& monitors,
                                                        std::string& error) {
  std::unique_ptr<XwaylandSession> session(new XwaylandSession);
  const std::string name = compositor == Compositor::Mutter ? "mutter" : "kwin_wayland";
  char pattern[] = "/tmp/pavrel-compositor-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error = "mkdtemp failed";
    return nullptr;
  }
  session->folder_ = pattern;
  session->monitors_ = monitors;
  const fs::path folder = session->folder_;
  for (const char* sub : {"runtime", "home", "config", "data", "cache", "state"}) {
    fs::create_directory(folder / sub);
  }
  fs::permissions(folder / "runtime", fs::perms::owner_all);
  // A bus of its own, with no services to activate: nothing of the desktop's is started on it.
  std::ofstream(folder / "bus.conf")
      << "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" << (folder / "bus").string()
      << "</listen>\n  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
         "  </policy>\n</busconfig>\n";
  // A test runner that dies without its destructors must not leave them running: they get
  // SIGTERM when it goes (and Xwayland ends with mutter).
  RunningProgram::Options bus;
  bus.argv = {"setpriv",  "--pdeathsig",      "TERM",
              "--",       "dbus-daemon",      "--config-file=" + (folder / "bus.conf").string(),
              "--nofork", "--print-address=1"};
  session->bus_ = std::make_unique<RunningProgram>(bus);
  if (!session->bus_->waitForOutput(
          [](std::string_view out) { return out.find('\n') != std::string_view::npos; }, 10s)) {
    error = "the session bus did not start: " + session->bus_->errorText();
    return nullptr;
  }
  RunningProgram::Options options;
  options.argv = {"setpriv", "--pdeathsig", "TERM", "--"};
  if (compositor == Compositor::Mutter) {
    options.argv.insert(options.argv.end(),
                        {"mutter", "--headless", "--wayland", "--wayland-display=wayland-pavrel"});
    for (const Monitor& monitor : monitors) {
      options.argv.push_back("--virtual-monitor");
      options.argv.push_back(std::to_string(monitor.width) + "x" + std::to_string(monitor.height));
    }
  } else {
    // A copy of the program: the installed one carries a file capability (cap_sys_resource,
    // to raise its own limits) that a container's bounding set may lack, and then it cannot
    // be run at all. KWin's platform plugin loads only into a program of that name.
    fs::create_directory(folder / "bin");
    fs::copy_file(fs::path(programPath("kwin_wayland")), folder / "bin/kwin_wayland");
    const Monitor size = monitors.empty() ? Monitor{1280, 800} : monitors.front();
    options.argv.insert(options.argv.end(),
                        {(folder / "bin/kwin_wayland").string(), "--virtual", "--xwayland",
                         "--socket", "wayland-pavrel", "--width", std::to_string(size.width),
                         "--height", std::to_string(size.height)});
  }
  options.env = {{"HOME", (folder / "home").string()},
                 {"XDG_RUNTIME_DIR", (folder / "runtime").string()},
                 {"XDG_CONFIG_HOME", (folder / "config").string()},
                 {"XDG_DATA_HOME", (folder / "data").string()},
                 {"XDG_CACHE_HOME", (folder / "cache").string()},
                 {"XDG_STATE_HOME", (folder / "state").string()},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "bus").string()},
                 // The settings in memory: the user's dconf database is neither read nor written.
                 {"GSETTINGS_BACKEND", "memory"},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"XAUTHORITY", std::nullopt},
                 {"XDG_SESSION_TYPE", std::nullopt}};
  // KWin's screenshot interface answers only programs its configuration names; a test's
  // session lets the test read its screen.
  if (compositor == Compositor::KWin) options.env["KWIN_SCREENSHOT_NO_PERMISSION_CHECKS"] = "1";
  session->compositor_ = std::make_unique<RunningProgram>(options);
  // The compositor starts Xwayland itself, on a display it finds free; its command line names
  // it, and the X authority file if there is one. (Through setpriv, the compositor is the
  // process the test started.)
  std::optional<XwaylandServer> xwayland;
  waitUntil(
      [&] {
        xwayland = xwaylandChildOf(session->compositor_->pid());
        return xwayland.has_value() || session->compositor_->waitForExit(0ms).has_value();
      },
      20s);
  if (!xwayland) {
    error = name + " did not start Xwayland: " + session->compositor_->errorText();
    return nullptr;
  }
  session->xDisplay_ = xwayland->display;
  session->xAuthority_ = xwayland->authority;
  if (!session->xAuthority_.empty()) {
    if (const char* previous = std::getenv("XAUTHORITY")) session->previousXAuthority_ = previous;
    setenv("XAUTHORITY", session->xAuthority_.c_str(), 1);
  }
  // KWin publishes no work area to X clients: its window manager owning the screen is all.
  const auto hasWorkArea = [&] {
    return compositor == Compositor::KWin || !workArea(session->xDisplay_).empty();
  };
  if (!waitForSelection(session->xDisplay_, "WM_S0", 20s) || !waitUntil(hasWorkArea, 10s)) {
    error = name + " did not manage Xwayland's screen: " + session->compositor_->errorText();
    return nullptr;
  }
  return session;
}

bool XwaylandSession::arrange(const std::vector<Placement>& placements, std::string& error) {
  // Mutter names its virtual monitors Meta-0, Meta-1... and each has one mode, at 60 Hz.
  std::string layout = "[";
  int right = 0;
  int bottom = 0;
  for (size_t i = 0; i < placements.size() && i < monitors_.size(); ++i) {
    const Placement& p = placements[i];
    const Monitor& m = monitors_[i];
    if (!p.on) continue;
    layout += (layout.size() > 1 ? ", (" : "(") + std::to_string(p.x) + ", " + std::to_string(p.y) +
              ", 1.0, uint32 0, " + (p.primary ? "true" : "false") + ", [('Meta-" +
              std::to_string(i) + "', '" + std::to_string(m.width) + "x" +
              std::to_string(m.height) + "@60.000', @a{sv} {})])";
    right = std::max(right, p.x + m.width);
    bottom = std::max(bottom, p.y + m.height);
  }
  layout += "]";
  RunningProgram::Options options;
  const std::string address = *environment().at("DBUS_SESSION_BUS_ADDRESS");
  const auto call = [&](const std::string& method, std::vector<std::string> args) {
    options.argv = {"gdbus",         "call",
                    "--address",     address,
                    "--dest",        "org.gnome.Mutter.DisplayConfig",
                    "--object-path", "/org/gnome/Mutter/DisplayConfig",
                    "--method",      "org.gnome.Mutter.DisplayConfig." + method};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return runCommand(options, 10s);
  };
  // The configuration names the state it changes: its serial comes first in the answer.
  const CommandResult state = call("GetCurrentState", {});
  unsigned serial = 0;
  if (!state.succeeded() || std::sscanf(state.out.c_str(), "(uint32 %u,", &serial) != 1) {
    error = "mutter did not tell its monitors: " + state.err;
    return false;
  }
  // Method 2: persistent, so that mutter asks nobody to confirm it and never reverts it.
  const CommandResult applied =
      call("ApplyMonitorsConfig", {std::to_string(serial), "2", layout, "@a{sv} {}"});
  if (!applied.succeeded()) {
    error = "mutter refused the layout " + layout + ": " + applied.err;
    return false;
  }
  // Without docks, the work area X publishes is the whole screen.
  const std::vector<long> whole{0, 0, right, bottom};
  if (!waitUntil([&] { return workArea(xDisplay_) == whole; }, 5s)) {
    error = "Xwayland's screen did not take the layout " + layout;
    return false;
  }
  return true;
}

XwaylandSession::~XwaylandSession() {
  stop(compositor_);
  stop(bus_);
  if (!xAuthority_.empty()) {
    if (previousXAuthority_) {
      setenv("XAUTHORITY", previousXAuthority_->c_str(), 1);
    } else {
      unsetenv("XAUTHORITY");
    }
  }
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

std::map<std::string, std::optional<std::string>> XwaylandSession::environment() const {
  const fs::path folder = folder_;
  return {{"DISPLAY", xDisplay_},
          {"XAUTHORITY", xAuthority_.empty() ? std::nullopt : std::optional(xAuthority_)},
          {"WAYLAND_DISPLAY", "wayland-pavrel"},
          {"XDG_RUNTIME_DIR", (folder / "runtime").string()},
          {"XDG_SESSION_TYPE", "wayland"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "bus").string()}};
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

BusConnection connectToBus(const std::string& address, int& status, std::string& error) {
  sd_bus* raw = nullptr;
  if ((status = sd_bus_new(&raw)) < 0) {
    error = std::string("sd_bus_new failed: ") + std::strerror(-status);
    return {nullptr, nullptr};
  }
  BusConnection bus(raw, [](sd_bus* b) { sd_bus_flush_close_unref(b); });
  if ((status = sd_bus_set_address(raw, address.c_str())) < 0 ||
      (status = sd_bus_set_bus_client(raw, 1)) < 0 || (status = sd_bus_start(raw)) < 0) {
    error = "cannot connect to the session bus at " + address + ": " + std::strerror(-status);
    return {nullptr, nullptr};
  }
  return bus;
}

std::unique_ptr<MutterPointer> MutterPointer::start(const XwaylandSession& session,
                                                    std::string& error) {
  std::unique_ptr<MutterPointer> pointer(new MutterPointer);
  int result = 0;
  pointer->bus_ =
      connectToBus(*session.environment().at("DBUS_SESSION_BUS_ADDRESS"), result, error);
  if (!pointer->bus_) return nullptr;
  sd_bus* bus = pointer->bus_.get();
  // The session lasts as long as this connection: mutter ends it when its caller goes away.
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  result =
      sd_bus_call_method(bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                         "org.gnome.Mutter.RemoteDesktop", "CreateSession", &failure, &reply, "");
  const char* path = nullptr;
  if (result >= 0) result = sd_bus_message_read(reply, "o", &path);
  if (result >= 0 && path != nullptr) pointer->path_ = path;
  sd_bus_message_unref(reply);
  if (result < 0 || pointer->path_.empty()) {
    error = std::string("mutter made no remote-desktop session: ") +
            (failure.message != nullptr ? failure.message : std::strerror(-result));
    sd_bus_error_free(&failure);
    return nullptr;
  }
  if (!pointer->call("Start", "")) {
    error = "the remote-desktop session did not start: " + pointer->error_;
    return nullptr;
  }
  return pointer;
}

MutterPointer::~MutterPointer() {
  if (bus_ && !path_.empty()) call("Stop", "");
}

template <typename... Args>
bool MutterPointer::call(const char* method, const char* types, Args... args) {
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  const int result = sd_bus_call_method(bus_.get(), "org.gnome.Mutter.RemoteDesktop", path_.c_str(),
                                        "org.gnome.Mutter.RemoteDesktop.Session", method, &failure,
                                        nullptr, types, args...);
  if (result < 0) {
    error_ = failure.message != nullptr ? failure.message : std::strerror(-result);
  }
  sd_bus_error_free(&failure);
  return result >= 0;
}

bool MutterPointer::moveTo(int x, int y) {
  // Mutter keeps the pointer on a monitor: a long way up and left is the top-left corner.
  if (!at_ && !call("NotifyPointerMotionRelative", "dd", -100000.0, -100000.0)) return false;
  if (!at_) at_ = {0, 0};
  if (!call("NotifyPointerMotionRelative", "dd", double(x - at_->first), double(y - at_->second))) {
    return false;
  }
  at_ = {x, y};
  return true;
}

bool MutterPointer::button(bool down) {
  constexpr int kLeftButton = 0x110;  // BTN_LEFT, as the kernel numbers it
  return call("NotifyPointerButton", "ib", kLeftButton, int(down));
}

bool MutterPointer::tapKey(int code) {
  return call("NotifyKeyboardKeycode", "ub", unsigned(code), 1) &&
         call("NotifyKeyboardKeycode", "ub", unsigned(code), 0);
}

Docks::Docks(const std::string& display, const std::vector<Dock>& docks)
    : display_(XOpenDisplay(display.c_str())) {
  Display* d = static_cast<Display*>(display_);
  if (d == nullptr) return;
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom dockType = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  for (const Dock& dock : docks) {
    const Window window =
        XCreateSimpleWindow(d, DefaultRootWindow(d), dock.x, dock.y, unsigned(dock.width),
                            unsigned(dock.height), 0, 0, 0x404040);
    XChangeProperty(d, window, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dockType), 1);
    // The older, whole-edge form too: its four values are the partial one's first four.
    for (const auto& [name, count] :
         {std::pair{"_NET_WM_STRUT_PARTIAL", 12}, std::pair{"_NET_WM_STRUT", 4}}) {
      XChangeProperty(d, window, XInternAtom(d, name, False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(dock.strut.data()), count);
    }
    XMapWindow(d, window);
  }
  XSync(d, False);
}

Docks::~Docks() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

unsigned long topLevelOf(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return 0;
  const auto previousHandler = XSetErrorHandler(ignoreErrors);
  unsigned long found = 0;
  for (Window current = window; current != 0;) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, current, &root, &parent, &children, &count) == 0) break;
    if (children != nullptr) XFree(children);
    if (parent == root) found = current;
    current = parent == root ? 0 : parent;
  }
  XSync(d, False);
  XSetErrorHandler(previousHandler);
  XCloseDisplay(d);
  return found;
}

std::vector<unsigned long> listedWindows(const std::string& display) {
  std::vector<unsigned long> result;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return result;
  for (const char* name : {"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING"}) {
    const auto listed = cardinals(d, DefaultRootWindow(d), name, XA_WINDOW);
    result.insert(result.end(), listed.begin(), listed.end());
  }
  XCloseDisplay(d);
  return result;
}

std::vector<long> workArea(const std::string& display) {
  std::vector<long> result;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return result;
  const auto area = cardinals(d, DefaultRootWindow(d), "_NET_WORKAREA", XA_CARDINAL);
  if (area.size() >= 4) result.assign(area.begin(), area.begin() + 4);
  XCloseDisplay(d);
  return result;
}

}  // namespace pavrel::e2e
