#pragma once

#include <string>
#include <vector>

#include "overlay_harness.h"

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

}  // namespace pavrel::e2e
