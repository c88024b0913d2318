#pragma once

#include <cairo.h>

#include <string>

#include "canvas.h"

namespace pavrel::ui {

// The canvas over a Cairo context whose user space is y-down pixels of a view `height` points
// tall. Text goes through Pango with the system UI font family; sizes are absolute, one point
// per unit, so a layout measured in points comes out the same on every screen resolution.
// Borrows the context; restores its state before returning from each call.
class CairoCanvas : public Canvas {
 public:
  CairoCanvas(cairo_t* cr, double height, std::string fontFamily = "Sans");

  void fillRect(const Rect& rect, Color color, CompositeOp op) override;
  void fillRoundedRect(const Rect& rect, double radius, Color color) override;
  void fillOval(const Rect& rect, Color color) override;
  void saveState() override;
  void restoreState() override;
  void clipRoundedRect(const Rect& rect, double radius) override;
  CompositeOp compositingOperation() const override { return CompositeOp::sourceOver; }
  Size measureText(std::string_view text, const Font& font) override;
  void drawText(std::string_view text, const Rect& rect, const Font& font, Color color) override;
  void drawTintedImage(const SymbolImage& image, const Rect& rect, Color tint) override;

  // How many characters of the text no installed font can show (drawn as boxes).
  int missingGlyphs(std::string_view text, const Font& font);

 private:
  void roundedRectPath(const Rect& rect, double radius);
  void setColor(Color color);

  cairo_t* cr_;
  std::string fontFamily_;
};

}  // namespace pavrel::ui
