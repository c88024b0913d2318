#include <cmath>

#include "overlay_layout.h"
#include "overlay_view.h"
#include "protocol.h"

namespace pavrel::overlay {

using namespace layout;

namespace {

// Further than this along x or y, in points, and a press becomes a drag.
constexpr double kDragThreshold = 4;

}  // namespace

std::optional<OverlayView::HoverTarget> OverlayView::hoverTarget(ui::Point point) const {
  if (form_ == OverlayForm::collapsed) return std::nullopt;
  if (kRestoreButton.contains(point)) return HoverTarget::restore;
  if (kCollapseButton.contains(point)) return HoverTarget::collapse;
  if (kPauseButton.contains(point)) return HoverTarget::pause;
  if (kStopButton.contains(point)) return HoverTarget::stop;
  return std::nullopt;
}

// Only a change of the hovered button changes the picture; motion inside one redraws nothing.
void OverlayView::pointerMoved(ui::Point point) {
  const auto target = hoverTarget(point);
  if (target == hoveredTarget_) return;
  hoveredTarget_ = target;
  setNeedsDisplay();
}

void OverlayView::pointerExited() {
  if (!hoveredTarget_) return;
  hoveredTarget_.reset();
  setNeedsDisplay();
}

void OverlayView::pointerDown(ui::Point point) {
  collapsedPress_ = form_ == OverlayForm::collapsed;
  if (collapsedPress_) {
    beginDragCandidate();
    return;
  }
  // Buttons act at the press; the header band (around the restore and collapse buttons) drags.
  if (kRestoreButton.contains(point)) {
    emit({{"action", "restore"}});
  } else if (kCollapseButton.contains(point)) {
    emit({{"action", "collapse"}});
  } else if (kPauseButton.contains(point)) {
    emit({{"action", status_ == OverlayStatus::paused ? "resume" : "pause"}});
  } else if (kStopButton.contains(point)) {
    emit({{"action", "stop"}});
  } else if (kHeaderBand.contains(point)) {
    beginDragCandidate();
  }
}

void OverlayView::beginDragCandidate() {
  // The global pointer position, not the event's: the panel moves under the pointer while
  // dragging, so positions inside it do not tell how far the pointer went.
  dragStartMouse_ = screens_.pointerLocation();
  if (window_ != nullptr) {
    dragStartOrigin_ = window_->frame().origin();
  } else {
    dragStartOrigin_.reset();
  }
  dragged_ = false;
}

void OverlayView::pointerDragged(ui::Point) {
  if (window_ == nullptr || !dragStartMouse_ || !dragStartOrigin_) return;
  const ui::Point now = screens_.pointerLocation();
  const double dx = now.x - dragStartMouse_->x;
  const double dy = now.y - dragStartMouse_->y;
  if (std::abs(dx) > kDragThreshold || std::abs(dy) > kDragThreshold) dragged_ = true;
  // Placed relative to the press, never by increments, so the panel keeps its offset to the
  // pointer.
  if (dragged_) window_->setFrameOrigin({dragStartOrigin_->x + dx, dragStartOrigin_->y + dy});
}

void OverlayView::pointerUp(ui::Point) {
  if (dragged_) {
    emitBounds("moved");
  } else if (collapsedPress_ && form_ == OverlayForm::collapsed) {
    emit({{"action", "expand"}});
  }
  dragStartMouse_.reset();
  dragStartOrigin_.reset();
  dragged_ = false;
  collapsedPress_ = false;
}

}  // namespace pavrel::overlay
