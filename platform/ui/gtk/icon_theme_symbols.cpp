#include "gtk/icon_theme_symbols.h"

#include <gtk/gtk.h>

#include <cmath>

namespace pavrel::ui::gtk {
namespace {

// Symbols are stretched to their button's square and drawn on screens of any scale, so the
// icon is rendered at four times the point size and scaled down when drawn: a vector icon
// rendered small and scaled up would blur.
constexpr int kOversample = 4;

GdkPixbuf* loadPixbuf(const char* iconName, int size, GtkIconLookupFlags flags) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gtk_icon_theme_load_icon(
      gtk_icon_theme_get_default(), iconName, size,
      static_cast<GtkIconLookupFlags>(GTK_ICON_LOOKUP_FORCE_SIZE | flags), &error);
  g_clear_error(&error);
  return pixbuf;
}

std::optional<SymbolImage> load(const char* iconName, int size) {
  // The theme's bitmap renderings first: rendering SVG pulls in librsvg and its dependencies,
  // several megabytes of resident memory for five small icons. Themes that only ship SVG
  // still work.
  GdkPixbuf* pixbuf = loadPixbuf(iconName, size, GTK_ICON_LOOKUP_NO_SVG);
  if (pixbuf == nullptr) pixbuf = loadPixbuf(iconName, size, GtkIconLookupFlags{});
  if (pixbuf == nullptr) return std::nullopt;
  SymbolImage image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) {
    g_object_unref(pixbuf);
    return std::nullopt;
  }
  image.pixels.resize(static_cast<size_t>(image.width) * image.height);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const guchar* p = data + y * stride + x * channels;
      const uint32_t a = alpha ? p[3] : 255;
      auto premultiplied = [a](guchar c) { return (c * a + 127) / 255; };
      image.pixels[static_cast<size_t>(y) * image.width + x] =
          (a << 24) | (premultiplied(p[0]) << 16) | (premultiplied(p[1]) << 8) |
          premultiplied(p[2]);
    }
  }
  g_object_unref(pixbuf);
  return image;
}

}  // namespace

std::optional<SymbolImage> IconThemeSymbols::symbol(std::string_view name, double pointSize) {
  const std::string_view iconName = iconNameForSymbol(name);
  if (iconName.empty() || !(pointSize > 0) || pointSize > 1024) return std::nullopt;
  const int size = static_cast<int>(std::ceil(pointSize)) * kOversample;
  const auto key = std::make_pair(std::string(name), size);
  auto found = cache_.find(key);
  if (found == cache_.end()) {
    found = cache_.emplace(key, load(std::string(iconName).c_str(), size)).first;
  }
  return found->second;
}

}  // namespace pavrel::ui::gtk
