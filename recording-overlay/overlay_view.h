#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "overlay_types.h"
#include "ui/canvas.h"
#include "ui/panel.h"
#include "ui/screens.h"
#include "ui/symbols.h"

namespace pavrel::overlay {

// The overlay's content: draws the expanded card or the collapsed bubble from what the host
// last said, highlights the button under the pointer, turns presses into events and drags the
// panel. Main thread only.
class OverlayView : public ui::PanelContent {
 public:
  enum class HoverTarget { restore, collapse, pause, stop };

  OverlayView(const ui::Screens& screens, ui::SymbolSource& symbols);

  // Display properties. Setting one asks for a redraw, even with the same value.
  OverlayStatus status() const { return status_; }
  OverlayForm form() const { return form_; }
  int64_t elapsedMs() const { return elapsedMs_; }
  const std::string& locale() const { return locale_; }
  void setStatus(OverlayStatus status);
  void setForm(OverlayForm form);
  void setElapsedMs(int64_t elapsedMs);
  void setLocale(std::string locale);

  // The panel showing the view; nothing before the first panel exists.
  ui::OverlayPanel* window() const { return window_; }
  void setWindow(ui::OverlayPanel* window) { window_ = window; }

  // Writes the window's bounds in host coordinates as an event; nothing without a window.
  void emitBounds(std::string_view action = "bounds") const;

  // Drawing (overlay_view_drawing.cpp).
  void draw(ui::Canvas& canvas) override;
  void drawSymbol(ui::Canvas& canvas, std::string_view name, const ui::Rect& rect, double pointSize,
                  ui::Color color, double inset);
  std::optional<std::pair<ui::Rect, double>> shape() const override;

  // Pointer (overlay_view_pointer.cpp); points in view coordinates.
  std::optional<HoverTarget> hoverTarget(ui::Point point) const;
  std::optional<HoverTarget> hoveredTarget() const { return hoveredTarget_; }
  void pointerMoved(ui::Point point) override;
  void pointerExited() override;
  void pointerDown(ui::Point point) override;
  void pointerDragged(ui::Point point) override;
  void pointerUp(ui::Point point) override;

 private:
  void setNeedsDisplay();
  void drawExpanded(ui::Canvas& canvas);
  void drawCollapsed(ui::Canvas& canvas);
  void beginDragCandidate();

  const ui::Screens& screens_;
  ui::SymbolSource& symbols_;
  ui::OverlayPanel* window_ = nullptr;

  OverlayStatus status_ = OverlayStatus::recording;
  OverlayForm form_ = OverlayForm::expanded;
  int64_t elapsedMs_ = 0;
  std::string locale_ = "tw";

  // The press in progress: where the pointer and the panel were when it began.
  std::optional<ui::Point> dragStartMouse_;
  std::optional<ui::Point> dragStartOrigin_;
  bool dragged_ = false;
  bool collapsedPress_ = false;
  std::optional<HoverTarget> hoveredTarget_;
};

}  // namespace pavrel::overlay
