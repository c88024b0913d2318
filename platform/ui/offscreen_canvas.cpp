/*
 * Draws through Cairo into an image in memory and reads single pixels back as plain colours.
 */
#include "offscreen_canvas.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace pavrel::ui {

OffscreenCanvas::OffscreenCanvas(Size size)
    : width_(static_cast<int>(std::ceil(size.width))),
      height_(static_cast<int>(std::ceil(size.height))),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_)),
      cr_(cairo_create(surface_)),
      canvas_(std::make_unique<CairoCanvas>(cr_, size.height)) {}

OffscreenCanvas::~OffscreenCanvas() {
  // The canvas was made on cr_; left to member destruction, it would go only after cr_ was
  // destroyed.
  canvas_.reset();
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

std::optional<Color> OffscreenCanvas::pixel(double x, double y) {
  const int column = static_cast<int>(std::floor(x));
  // Image rows run downwards: with height 10, y 0.5 gives row 9.
  const int row = height_ - 1 - static_cast<int>(std::floor(y));
  if (column < 0 || column >= width_ || row < 0 || row >= height_) return std::nullopt;
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  uint32_t argb = 0;
  std::memcpy(&argb, data + row * cairo_image_surface_get_stride(surface_) + column * 4, 4);
  const double a = ((argb >> 24) & 0xff) / 255.0;
  if (a == 0) return Color{0, 0, 0, 0};
  // Cairo stores colours multiplied by alpha: red 64 with alpha 128 gives 0.5.
  auto channel = [&](int shift) { return ((argb >> shift) & 0xff) / 255.0 / a; };
  return Color{channel(16), channel(8), channel(0), a};
}

}  // namespace pavrel::ui
