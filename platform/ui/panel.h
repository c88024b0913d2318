#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "canvas.h"
#include "geometry.h"

namespace pavrel::ui {

class OverlayPanel;

// What a panel shows: draws itself and takes the pointer. Points are in the content's own
// coordinates (origin bottom-left, y upwards). Called on the main thread only.
class PanelContent {
 public:
  virtual ~PanelContent() = default;

  virtual void draw(Canvas& canvas) = 0;
  // The drawn area as a rounded rectangle: outside it the panel is see-through and lets
  // clicks pass to the windows below. Nothing means the whole panel.
  virtual std::optional<std::pair<Rect, double>> shape() const { return std::nullopt; }

  virtual void pointerMoved(Point) {}
  virtual void pointerExited() {}
  virtual void pointerDown(Point) {}
  virtual void pointerDragged(Point) {}
  virtual void pointerUp(Point) {}
};

// A borderless, transparent panel above every other window, on every workspace, that never
// takes keyboard focus. Frames are in global coordinates (y upwards).
class OverlayPanel {
 public:
  virtual ~OverlayPanel() = default;

  virtual Rect frame() const = 0;
  // Moves and resizes; `display` redraws at once instead of at the next idle moment.
  virtual void setFrame(const Rect& frame, bool display) = 0;
  virtual void setFrameOrigin(Point origin) = 0;
  // Shows the panel if hidden and puts it in front, without taking focus.
  virtual void orderFrontRegardless() = 0;
  // Asks for a redraw of the content at the next idle moment.
  virtual void setNeedsDisplay() = 0;
};

// Makes panels. The panel is made at the global origin with the given content size, hidden,
// showing `content`, which must outlive it.
class PanelFactory {
 public:
  virtual ~PanelFactory() = default;
  virtual std::unique_ptr<OverlayPanel> makePanel(Size size, PanelContent& content) = 0;
};

}  // namespace pavrel::ui
