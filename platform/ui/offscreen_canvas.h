#pragma once

#include <cairo.h>

#include <memory>
#include <optional>

#include "cairo_canvas.h"

namespace pavrel::ui {

// A transparent image of a view's size with a canvas over it, for rendering without a
// display (tests, benchmarks). One pixel per point.
class OffscreenCanvas {
 public:
  explicit OffscreenCanvas(Size size);
  ~OffscreenCanvas();
  OffscreenCanvas(const OffscreenCanvas&) = delete;
  OffscreenCanvas& operator=(const OffscreenCanvas&) = delete;

  CairoCanvas& canvas() { return *canvas_; }
  // The colour of the pixel that covers the view point (x, y) (y upwards), not premultiplied;
  // nothing outside the image.
  std::optional<Color> pixel(double x, double y);

 private:
  int width_;
  int height_;
  cairo_surface_t* surface_;
  cairo_t* cr_;
  std::unique_ptr<CairoCanvas> canvas_;
};

}  // namespace pavrel::ui
