/*
 * Holds what the host last said and asks the window to redraw after each change; drawing later
 * reads the stored values.
 */
#include "overlay_view.h"

#include "protocol.h"

namespace pavrel::overlay {

OverlayView::OverlayView(const ui::Screens& screens, ui::SymbolSource& symbols)
    : screens_(screens), symbols_(symbols) {}

void OverlayView::setNeedsDisplay() {
  // Without a window the value is still stored and only the redraw request is skipped.
  if (window_ != nullptr) window_->setNeedsDisplay();
}

void OverlayView::setStatus(OverlayStatus status) {
  status_ = status;
  setNeedsDisplay();
}

void OverlayView::setForm(OverlayForm form) {
  form_ = form;
  setNeedsDisplay();
}

void OverlayView::setElapsedMs(int64_t elapsedMs) {
  elapsedMs_ = elapsedMs;
  setNeedsDisplay();
}

void OverlayView::setLocale(std::string locale) {
  locale_ = std::move(locale);
  setNeedsDisplay();
}

void OverlayView::emitBounds(std::string_view action) const {
  if (window_ == nullptr) return;
  // Computed from the frame alone, without the host's stored integers that the controller's own
  // report may use.
  emit(boundsEvent(action, window_->frame(), ui::primaryTop(screens_)));
}

}  // namespace pavrel::overlay
