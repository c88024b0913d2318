#pragma once

#include <cmath>
#include <cstdint>

namespace pavrel::ui {

// Points, sizes and rectangles in points. Which way y grows depends on the space: the logic's
// global space and view spaces have y upwards; the GTK backend converts at its edge.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;  // the corner with the smallest coordinates
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  Point origin() const { return {x, y}; }
  Size size() const { return {width, height}; }

  // Inside, or on the minimum edges; a point on a maximum edge is outside, so that two
  // rectangles sharing an edge never both claim a point on it.
  bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }

  Rect inset(double by) const { return {x + by, y + by, width - 2 * by, height - 2 * by}; }

  friend bool operator==(const Rect&, const Rect&) = default;
};

// Nearest whole number, halves away from zero (std::llround). Values out of the int64 range
// saturate instead of being undefined.
inline int64_t roundToInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return std::llround(value);
}

}  // namespace pavrel::ui
