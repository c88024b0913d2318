#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "color.h"
#include "geometry.h"

namespace pavrel::ui {

// How a fill combines with what is already there.
enum class CompositeOp { sourceOver, sourceAtop, copy };

// The system UI font at a size in points.
struct Font {
  double pointSize = 11;
  bool semibold = true;
};

// A small premultiplied ARGB32 image (a symbol), rows top to bottom as in memory.
struct SymbolImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // width * height, native-endian 0xAARRGGBB, premultiplied
};

// A drawing surface in a view's coordinates: origin at the bottom-left, y upwards, in points.
// Every call paints at once; there is no retained state except the save/restore stack.
class Canvas {
 public:
  virtual ~Canvas() = default;

  virtual void fillRect(const Rect& rect, Color color, CompositeOp op) = 0;
  virtual void fillRoundedRect(const Rect& rect, double radius, Color color) = 0;
  virtual void fillOval(const Rect& rect, Color color) = 0;

  // Clipping lasts until the matching restoreState().
  virtual void saveState() = 0;
  virtual void restoreState() = 0;
  virtual void clipRoundedRect(const Rect& rect, double radius) = 0;
  // The operator fills use when the caller names none: source-over on a fresh canvas.
  virtual CompositeOp compositingOperation() const = 0;

  // Size of one line of text in the font, in points.
  virtual Size measureText(std::string_view text, const Font& font) = 0;
  // Text laid out from the rectangle's top-left corner, left-aligned, clipped to the rectangle.
  virtual void drawText(std::string_view text, const Rect& rect, const Font& font, Color color) = 0;

  // The image stretched to fill `rect`, then painted with `tint` wherever it has ink
  // (a source-atop fill), and the result composited over the canvas.
  virtual void drawTintedImage(const SymbolImage& image, const Rect& rect, Color tint) = 0;
};

}  // namespace pavrel::ui
