#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the recording overlay's end-to-end tests and its benchmark need: a private X server,
// the overlay as a child process with piped standard streams, and an X client that moves the
// pointer with XTest and reads the screen back.
namespace pavrel::e2e {

using namespace std::chrono_literals;

// Xvfb on a display number it picks itself (-displayfd), ended in the destructor.
class XvfbServer {
 public:
  XvfbServer(int width, int height);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A program with its standard input and output on pipes, killed in the destructor if it is
// still running. Standard error goes to the test's own. `env` adds to the test's environment.
class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::string& display,
               const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool send(const std::string& line);  // adds the line feed
  void closeInput();
  // The next line of standard output without its line feed; nothing at the time limit or at
  // the end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5s);
  // The exit status once it ends by itself; nothing at the time limit or on a signal.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 5s);
  // A memory figure in kilobytes from /proc/PID/<file> ("status": VmRSS, RssAnon;
  // "smaps_rollup": Pss), 0 when unknown.
  long memoryKb(const char* file, const char* key) const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool exited_ = false;
};

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// An X client on the test's display.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return display_ != nullptr; }
  void movePointer(int x, int y);
  void button(bool down);
  // Where the X server has the pointer (root coordinates).
  std::pair<int, int> pointerPosition();
  Rgb pixel(int x, int y);
  // A pixel of a window's own contents, where the screen cannot be read back (Xwayland keeps
  // each top-level window's contents apart).
  Rgb windowPixel(unsigned long window, int x, int y);
  // The root's pixels in a rectangle, row by row.
  std::vector<Rgb> pixels(int x, int y, int width, int height);
  // Polls until the root pixel has the colour (within 3 per channel) or the time is up.
  bool waitForPixel(int x, int y, Rgb expected, std::chrono::milliseconds timeout = 5s);
  // Fills the root window with one colour, so that see-through parts of windows show it (also
  // through a compositor, which draws the root from its background pixmap).
  void paintRoot(Rgb colour);
  // Maps a plain top-level window of one colour (on top, as a new window goes) and waits until
  // it is viewable; returns its id. A window manager keeps it at that position and frames it,
  // unless `decorated` is false (as borderless windows ask through the Motif hints).
  unsigned long makeWindow(int x, int y, int width, int height, Rgb colour, bool decorated = true);
  // A mapped top-level window of our own that holds the input focus; returns its id.
  unsigned long makeFocusedWindow();
  unsigned long focusedWindow();

 private:
  void* display_ = nullptr;  // Display*, kept out of this header
};

}  // namespace pavrel::e2e
