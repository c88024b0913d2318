/*
 * Runs a private X display and a program under test on it, and acts as a second X client that
 * moves the pointer, presses the button, reads pixels and makes windows. The display has to be up
 * first, since both the child process and the client connect by its name. The child is driven by
 * lines over pipes on its standard input and output, while the client checks what appears on the
 * screen. Waits have deadlines, and requests are synced so that their effect is in place when a
 * method returns. The destructors end the processes and close the connection.
 */
#include "overlay_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace pavrel::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as "wait forever". A deadline already
// past gives 0, which makes poll() check once and return.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Display* dpy(void* display) {
  return static_cast<Display*>(display);
}

}  // namespace

XvfbServer::XvfbServer(int width, int height) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // A test runner that dies without its destructors (an X error, a sanitizer's abort) must
    // not leave the display running, nor the desktop programs that end with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    // For example "1280x720x24". The depth of 24 gives 8 bits to each colour, which the shifts in
    // the pixel methods rely on.
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    dup2(devNull, 2);
    // With -displayfd the server picks a free display number itself and reports it on descriptor
    // 3. -noreset keeps it from resetting, and losing the root window's state, when its last
    // client disconnects.
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit() skips the exit handlers and the buffered output the
    // child inherited from the test runner.
    _exit(127);
  }
  // While the parent holds the write end, a server that dies early would cause no end of file, and
  // the loop below would wait out its 10 s.
  close(fds[1]);
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  const auto deadline = Clock::now() + 10s;
  pollfd p{fds[0], POLLIN, 0};
  // The deadline covers the whole number, not one byte. "99" and a newline give ":99"; if nothing
  // arrives, the display name is left unset.
  while (poll(&p, 1, remainingMs(deadline)) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// Starts the program without arguments. Its standard error is not redirected, so its messages
// appear among the test's own.
ChildProcess::ChildProcess(const std::string& path, const std::string& display,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    setenv("DISPLAY", display.c_str(), 1);
    // Keeps a toolkit from choosing the developer's Wayland session over the private display. The
    // caller's variables are set afterwards and so can override both settings.
    unsetenv("WAYLAND_DISPLAY");
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent drops the child's ends, so that reading sees end of file once the child has gone
  // and writing to it fails.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // A test that stops reading must not leave a write blocked, nor die of SIGPIPE itself.
  signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  // Once waitExit() has reaped the child, its pid may belong to another process and must not be
  // signalled.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

// False after closeInput(), when the child no longer reads, or when only part of the line was
// written.
bool ChildProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Serves buffered text before reading more: a chunk "a\nb" returns "a" now and keeps "b" until its
// newline arrives. Timeout and end of file both give nullopt, and an unfinished line stays in the
// buffer.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    if (out_ < 0 || poll(&p, 1, remainingMs(deadline)) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = read(out_, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

// nullopt means either that the time ran out or that a signal ended the child. Success reaps the
// process, so a further call has nothing to wait for and runs to its timeout.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Finds a line such as "VmRSS:   1234 kB" and returns 1234: strtol skips the blanks and stops at
// the unit. The colon in the prefix keeps "Pss" from matching "Pss_Anon". A missing file or key
// gives 0.
long ChildProcess::memoryKb(const char* file, const char* key) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/" + file);
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

XClient::XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XClient::~XClient() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

void XClient::movePointer(int x, int y) {
  XTestFakeMotionEvent(dpy(display_), -1, x, y, CurrentTime);
  // Waits until the server has handled the event, so a query made next sees the new position.
  XSync(dpy(display_), False);
}

// Presses or releases the left button. It stays down until a call with false, which allows a drag
// with movePointer() in between.
void XClient::button(bool down) {
  XTestFakeButtonEvent(dpy(display_), 1, down ? True : False, CurrentTime);
  XSync(dpy(display_), False);
}

std::pair<int, int> XClient::pointerPosition() {
  Display* d = dpy(display_);
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  int ignored = 0;
  unsigned int mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &ignored, &ignored, &mask);
  return {x, y};
}

Rgb XClient::pixel(int x, int y) {
  Display* d = dpy(display_);
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return {-1, -1, -1};
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // The value is laid out as 0xRRGGBB: 0xff8000 gives 255, 128, 0.
  return {int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff)};
}

Rgb XClient::windowPixel(unsigned long window, int x, int y) {
  Display* d = dpy(display_);
  // A window that went away (or not yet mapped) is no pixel: not an X error of the test's.
  const auto previousHandler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XImage* image = XGetImage(d, window, x, y, 1, 1, AllPlanes, ZPixmap);
  // Errors must arrive while the ignoring handler is still installed; the previous one may end the
  // process.
  XSync(d, False);
  XSetErrorHandler(previousHandler);
  if (image == nullptr) return {-1, -1, -1};
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return {int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff)};
}

// Row by row, so the pixel at (column, row) is at index row * width + column. One request fetches
// the whole area, so the pixels belong to the same moment. Empty if the image could not be read.
std::vector<Rgb> XClient::pixels(int x, int y, int width, int height) {
  Display* d = dpy(display_);
  std::vector<Rgb> result;
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, unsigned(width), unsigned(height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return result;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const unsigned long value = XGetPixel(image, column, row);
      result.push_back({int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff)});
    }
  }
  XDestroyImage(image);
  return result;
}

bool XClient::waitForPixel(int x, int y, Rgb expected, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const Rgb got = pixel(x, y);
    // Allows 3 steps per channel for rounding in blending: an expected 128 accepts 125 to 131. The
    // pixel is checked before the deadline, so even a zero timeout looks once.
    if (std::abs(got.red - expected.red) <= 3 && std::abs(got.green - expected.green) <= 3 &&
        std::abs(got.blue - expected.blue) <= 3) {
      return true;
    }
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

// The reverse of the decoding in pixel(); channels must be within 0 to 255, or they would spill
// into their neighbours.
unsigned long pixelValue(Rgb colour) {
  return (static_cast<unsigned long>(colour.red) << 16) |
         (static_cast<unsigned long>(colour.green) << 8) | static_cast<unsigned long>(colour.blue);
}

}  // namespace

void XClient::paintRoot(Rgb colour) {
  Display* d = dpy(display_);
  const Window root = DefaultRootWindow(d);
  XSetWindowBackground(d, root, pixelValue(colour));
  XClearWindow(d, root);
  // A compositor paints the root from the pixmap these name; it lives as long as this client.
  const Pixmap pixmap = XCreatePixmap(d, root, 1, 1, unsigned(DefaultDepth(d, DefaultScreen(d))));
  const GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XSetForeground(d, gc, pixelValue(colour));
  XFillRectangle(d, pixmap, gc, 0, 0, 1, 1);
  XFreeGC(d, gc);
  for (const char* name : {"_XROOTPMAP_ID", "_XSETROOT_ID"}) {
    // Xlib takes data of format 32 as an array of long, even where long has 64 bits. Pixmap is an
    // unsigned long, so its address can be passed directly.
    XChangeProperty(d, root, XInternAtom(d, name, False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pixmap), 1);
  }
  XSync(d, False);
}

unsigned long XClient::makeWindow(int x, int y, int width, int height, Rgb colour, bool decorated) {
  Display* d = dpy(display_);
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, unsigned(width),
                                            unsigned(height), 0, 0, pixelValue(colour));
  // Placed by the user: a window manager keeps the position rather than finding one itself.
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = width;
  hints.height = height;
  // Has to come before the window is mapped, since a window manager reads the hints when it
  // handles the map request.
  XSetWMNormalHints(d, window, &hints);
  if (!decorated) {
    const long motif[5] = {2, 0, 0, 0, 0};  // flags: decorations; decorations: none
    const Atom atom = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    XChangeProperty(d, window, atom, atom, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif), 5);
  }
  XMapWindow(d, window);
  XSync(d, False);
  // With a window manager the map is only a request, answered once it has framed the window.
  const auto deadline = Clock::now() + 5s;
  XWindowAttributes attributes{};
  // Also ends if the window has gone or 5 s have passed. The window is returned in these cases
  // too, without a sign that it is not visible.
  while (XGetWindowAttributes(d, window, &attributes) != 0 && attributes.map_state != IsViewable &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return window;
}

unsigned long XClient::makeFocusedWindow() {
  Display* d = dpy(display_);
  const Window window = makeWindow(10, 10, 200, 100, {255, 255, 255});
  // A window manager that has just started may still be framing it, unmapped for a moment,
  // when it cannot take the focus (BadMatch): ask again until it holds it.
  const auto previousHandler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const auto deadline = Clock::now() + 5s;
  while (focusedWindow() != window && Clock::now() < deadline) {
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    // Brings a BadMatch in now, while it is ignored, and lets the next turn of the loop see the
    // new focus.
    XSync(d, False);
    std::this_thread::sleep_for(10ms);
  }
  XSetErrorHandler(previousHandler);
  return window;
}

// Can also be None or PointerRoot, which are not windows, when no window holds the focus.
unsigned long XClient::focusedWindow() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy(display_), &focus, &revert);
  return focus;
}

}  // namespace pavrel::e2e
