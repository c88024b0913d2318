#pragma once

#include "geometry.h"

namespace pavrel::ui {

// Converts between X root-window coordinates (top-left origin, y downwards) and the global
// screen space the logic uses (origin at the primary monitor's bottom-left corner, y upwards).
// `primary` is the primary monitor's geometry in root coordinates; all zero without monitors.
class DesktopSpace {
 public:
  explicit DesktopSpace(const Rect& primary) : primary_(primary) {}

  Rect globalFromRoot(const Rect& root) const {
    return {root.x - primary_.x, bottom() - root.maxY(), root.width, root.height};
  }
  Point globalFromRoot(Point root) const { return {root.x - primary_.x, bottom() - root.y}; }
  // The root position of the top-left corner of a global rectangle.
  Point rootOrigin(const Rect& global) const {
    return {global.x + primary_.x, bottom() - global.maxY()};
  }
  const Rect& primary() const { return primary_; }

 private:
  double bottom() const { return primary_.y + primary_.height; }
  Rect primary_;
};

}  // namespace pavrel::ui
