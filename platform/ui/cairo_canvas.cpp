/*
 * Paints shapes, text and tinted images on a Cairo context that the constructor flips once, so
 * that callers pass y-up coordinates. Text and image rows run downwards, so those two calls flip
 * back locally between a save and a restore. Measuring and drawing text share one layout builder,
 * which keeps font and size the same in both. Every fill sets its own colour first, so none
 * depends on the source an earlier call left behind.
 */
#include "cairo_canvas.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace pavrel::ui {
namespace {

cairo_operator_t cairoOperator(CompositeOp op) {
  switch (op) {
    case CompositeOp::sourceAtop:
      return CAIRO_OPERATOR_ATOP;
    case CompositeOp::copy:
      return CAIRO_OPERATOR_SOURCE;
    case CompositeOp::sourceOver:
      break;
  }
  return CAIRO_OPERATOR_OVER;
}

struct LayoutDeleter {
  void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
struct FontDescriptionDeleter {
  void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};
struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};

using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

// The text needs no terminating zero, as its length is passed along. Pango copies the font
// description, so freeing it on return leaves the layout intact.
LayoutPtr makeLayout(cairo_t* cr, const std::string& family, std::string_view text,
                     const Font& font) {
  LayoutPtr layout(pango_cairo_create_layout(cr));
  std::unique_ptr<PangoFontDescription, FontDescriptionDeleter> description(
      pango_font_description_new());
  pango_font_description_set_family(description.get(), family.c_str());
  pango_font_description_set_weight(description.get(),
                                    font.semibold ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_NORMAL);
  // Pango counts in units of 1/PANGO_SCALE, so 11 points become 11264; a non-absolute size would
  // also be scaled by the font resolution.
  pango_font_description_set_absolute_size(description.get(), font.pointSize * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), description.get());
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  return layout;
}

}  // namespace

CairoCanvas::CairoCanvas(cairo_t* cr, double height, std::string fontFamily)
    : cr_(cr), fontFamily_(std::move(fontFamily)) {
  // From here on user space is the view's: y upwards from the bottom edge.
  cairo_translate(cr_, 0, height);
  // With height 100, y = 30 turns into -30 here and lands 70 below the top after the translation.
  cairo_scale(cr_, 1, -1);
}

void CairoCanvas::setColor(Color color) {
  cairo_set_source_rgba(cr_, color.red, color.green, color.blue, color.alpha);
}

// The radius is cut to half the shorter side: a 40 by 10 rectangle with radius 8 gets 5, and its
// ends become half circles. The arcs run from the bottom right corner round, and Cairo joins them
// with the straight edges.
void CairoCanvas::roundedRectPath(const Rect& rect, double radius) {
  const double r = std::clamp(radius, 0.0, std::min(rect.width, rect.height) / 2);
  cairo_new_sub_path(cr_);
  cairo_arc(cr_, rect.maxX() - r, rect.minY() + r, r, -M_PI / 2, 0);
  cairo_arc(cr_, rect.maxX() - r, rect.maxY() - r, r, 0, M_PI / 2);
  cairo_arc(cr_, rect.minX() + r, rect.maxY() - r, r, M_PI / 2, M_PI);
  cairo_arc(cr_, rect.minX() + r, rect.minY() + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr_);
}

// With copy, the colour's alpha replaces what is there too, so a fully transparent colour clears
// the rectangle.
void CairoCanvas::fillRect(const Rect& rect, Color color, CompositeOp op) {
  cairo_save(cr_);
  cairo_set_operator(cr_, cairoOperator(op));
  setColor(color);
  cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void CairoCanvas::fillRoundedRect(const Rect& rect, double radius, Color color) {
  setColor(color);
  roundedRectPath(rect, radius);
  cairo_fill(cr_);
}

// The oval is a unit circle under a scaled matrix: a 20 by 10 rectangle gives radii 10 and 5.
void CairoCanvas::fillOval(const Rect& rect, Color color) {
  cairo_save(cr_);
  cairo_translate(cr_, rect.midX(), rect.midY());
  cairo_scale(cr_, rect.width / 2, rect.height / 2);
  cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr_);  // the path stays; the fill uses the unscaled matrix
  setColor(color);
  cairo_fill(cr_);
}

void CairoCanvas::saveState() {
  cairo_save(cr_);
}

void CairoCanvas::restoreState() {
  cairo_restore(cr_);
}

// Cairo intersects the new clip with the current one, so clips only shrink until a restore; call
// saveState() first.
void CairoCanvas::clipRoundedRect(const Rect& rect, double radius) {
  roundedRectPath(rect, radius);
  cairo_clip(cr_);
}

Size CairoCanvas::measureText(std::string_view text, const Font& font) {
  const LayoutPtr layout = makeLayout(cr_, fontFamily_, text, font);
  PangoRectangle logical{};
  // The logical extents cover the font's line height and spaces, where the ink extents would
  // change with the letters.
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  return {static_cast<double>(logical.width) / PANGO_SCALE,
          static_cast<double>(logical.height) / PANGO_SCALE};
}

int CairoCanvas::missingGlyphs(std::string_view text, const Font& font) {
  return pango_layout_get_unknown_glyphs_count(makeLayout(cr_, fontFamily_, text, font).get());
}

void CairoCanvas::drawText(std::string_view text, const Rect& rect, const Font& font, Color color) {
  cairo_save(cr_);
  // Text runs top-down: flip back with the rectangle's top-left corner as origin.
  cairo_translate(cr_, rect.minX(), rect.maxY());
  cairo_scale(cr_, 1, -1);
  cairo_rectangle(cr_, 0, 0, rect.width, rect.height);
  cairo_clip(cr_);
  const LayoutPtr layout = makeLayout(cr_, fontFamily_, text, font);
  // Lines break between words, or inside a word too wide for the rectangle; lines below its bottom
  // edge are clipped.
  pango_layout_set_width(layout.get(), static_cast<int>(rect.width * PANGO_SCALE));
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  setColor(color);
  pango_cairo_show_layout(cr_, layout.get());
  cairo_restore(cr_);
}

void CairoCanvas::drawTintedImage(const SymbolImage& image, const Rect& rect, Color tint) {
  // The pixel count must match exactly, since the row copies below trust width and height to stay
  // within the vector.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height || rect.width <= 0 ||
      rect.height <= 0) {
    return;
  }
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return;
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  // Cairo may pad its rows, so the stride can exceed width * 4 and the rows are copied one by one.
  for (int row = 0; row < image.height; ++row) {
    std::memcpy(data + static_cast<ptrdiff_t>(row) * stride,
                image.pixels.data() + static_cast<ptrdiff_t>(row) * image.width,
                static_cast<size_t>(image.width) * 4);
  }
  cairo_surface_mark_dirty(surface.get());

  cairo_save(cr_);
  // The group starts out transparent and holds the image alone; without it the source-atop tint
  // would also colour whatever the canvas already shows under the rectangle.
  cairo_push_group(cr_);
  cairo_save(cr_);
  // Stretch to the rectangle, whatever the image's aspect ratio; image rows run top-down.
  cairo_translate(cr_, rect.minX(), rect.maxY());
  cairo_scale(cr_, rect.width / image.width, -rect.height / image.height);
  cairo_set_source_surface(cr_, surface.get(), 0, 0);
  // Padding repeats the border pixels, so scaling does not blend the image's edges with
  // transparency.
  cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
  cairo_rectangle(cr_, 0, 0, image.width, image.height);
  cairo_fill(cr_);
  cairo_restore(cr_);
  // Colour wherever the image has ink, nowhere else.
  cairo_set_operator(cr_, CAIRO_OPERATOR_ATOP);
  // Source-atop keeps the alpha below it: an opaque tint over a half-transparent pixel stays half
  // transparent.
  setColor(tint);
  cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
  cairo_fill(cr_);
  cairo_pop_group_to_source(cr_);
  // Popping the group brings back the operator in force before it, which need not be source-over.
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

}  // namespace pavrel::ui
