#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_session.h"
#include "overlay_harness.h"
#include "running_program.h"

struct sd_bus;

// What a Wayland compositor shows on its screen, read back through its own interfaces: Xwayland
// keeps each X window's contents apart, so X cannot tell what was composited above what.
namespace pavrel::e2e {

// The screen as the compositor last drew it; on failure no pixels, and the failing call's
// status (a negative errno) and its exact message.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;  // row by row
  int status = 0;
  std::string error;

  bool ok() const { return status == 0 && !pixels.empty(); }
  Rgb at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// KWin's whole workspace, through its screenshot interface (org.kde.KWin.ScreenShot2 on the
// session bus at `busAddress`): the image comes through a pipe. KWin answers only programs its
// configuration names, unless it runs with KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1.
Screenshot captureKWinWorkspace(const std::string& busAddress);

// Mutter's first monitor, through its screen-cast interface (org.gnome.Mutter.ScreenCast) on
// the session's bus: mutter streams it through PipeWire, so a PipeWire daemon and its session
// manager (wireplumber, which links the consumer to the stream) run in the session's runtime
// folder, with no hardware; each screenshot is one frame taken by GStreamer's PipeWire source.
// The stream lasts as long as the object, and PipeWire with it.
class MutterScreen {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;
  // Why it cannot run here (a program or GStreamer's PipeWire plugin is missing); empty when
  // it can.
  static std::string unavailable();
  // `env` is the session's: its runtime folder (whose parent holds its home, configuration and
  // state folders) and its bus.
  static std::unique_ptr<MutterScreen> start(const Environment& env, int width, int height,
                                             std::string& error);
  ~MutterScreen();
  MutterScreen(const MutterScreen&) = delete;
  MutterScreen& operator=(const MutterScreen&) = delete;

  Screenshot capture();

 private:
  MutterScreen() = default;

  Environment env_;
  int width_ = 0;
  int height_ = 0;
  unsigned node_ = 0;  // the stream's PipeWire node
  std::unique_ptr<RunningProgram> pipewire_;
  std::unique_ptr<RunningProgram> sessionManager_;
  BusConnection bus_{nullptr, nullptr};  // the cast's caller
};

}  // namespace pavrel::e2e
