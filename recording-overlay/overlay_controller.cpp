/*
 * Carries out the host's state, position and quit commands on a single panel. A state command
 * makes the panel on first use, updates the view, sizes the panel, places it once, shows it and
 * answers with a bounds event; a position command moves an existing panel and sends no answer.
 * Placing, resizing and reporting share hostCorner_, which lets a report repeat the host's exact
 * integers while the panel is still where the host put it.
 */
#include "overlay_controller.h"

namespace pavrel::overlay {
namespace {

constexpr double kCornerMargin = 16;

ui::Point topLeftOf(const ui::Rect& frame) {
  return {frame.minX(), frame.maxY()};
}

}  // namespace

// All four references are kept, here or in view_, so the objects behind them must outlive the
// controller.
OverlayController::OverlayController(ui::Application& application, ui::PanelFactory& panels,
                                     const ui::Screens& screens, ui::SymbolSource& symbols)
    : application_(application), panels_(panels), screens_(screens), view_(screens, symbols) {}

void OverlayController::handle(const Json& command) {
  if (!command.is_object() || command.empty()) return;
  const auto name = stringField(command, "command");
  if (!name) return;
  if (*name == "state") {
    handleState(command);
  } else if (*name == "position") {
    handlePosition(command);
  } else if (*name == "quit") {
    application_.terminate();
  }
}

void OverlayController::handleState(const Json& command) {
  // Status and form are checked before anything is touched, so a command with an unknown value for
  // either changes nothing and gets no answer.
  const auto statusText = stringField(command, "status");
  const auto status = statusText ? overlayStatusFromText(*statusText) : std::nullopt;
  if (!status) return;
  const auto formText = stringField(command, "form");
  const auto form = formText ? overlayFormFromText(*formText) : std::nullopt;
  if (!form) return;

  // The panel comes before the setters: the view can pass on a redraw request only once it knows
  // its window.
  ui::OverlayPanel& panel = ensurePanel(*form);
  view_.setStatus(*status);
  // Nothing is carried over from the previous command: without elapsedMs the timer returns to
  // 00:00, and without a locale the label returns to "tw".
  view_.setElapsedMs(integerField(command, "elapsedMs").value_or(0));
  view_.setLocale(stringField(command, "locale").value_or("tw"));
  resize(panel, *form);
  view_.setForm(*form);
  // Only the first state command places the panel. Later ones leave x and y unread, so a panel the
  // user has dragged stays put.
  if (!positioned_) {
    const auto x = integerField(command, "x");
    const auto y = integerField(command, "y");
    if (x && y) {
      setElectronPosition(panel, *x, *y);
    } else {
      positionAtBottomRight(panel);
    }
    positioned_ = true;
  }
  panel.orderFrontRegardless();
  emitBounds(panel);
}

void OverlayController::emitBounds(const ui::OverlayPanel& panel) const {
  Json event = boundsEvent("bounds", panel.frame(), ui::primaryTop(screens_));
  // With x = 9007199254740993 (2^53 + 1) the frame can hold only 9007199254740992; the stored
  // integer is reported instead.
  if (holdsHostCorner(panel.frame())) {
    event["x"] = hostCorner_->x;
    event["y"] = hostCorner_->y;
  }
  emit(event);
}

// Drags go through the view and never touch hostCorner_, so this exact comparison is what notices
// them. A changed primary top also ends the match, because the same global point then has other
// host coordinates.
bool OverlayController::holdsHostCorner(const ui::Rect& frame) const {
  return hostCorner_ && hostCorner_->global == topLeftOf(frame) &&
         hostCorner_->primaryTop == ui::primaryTop(screens_);
}

void OverlayController::handlePosition(const Json& command) {
  if (!panel_) return;
  const auto x = integerField(command, "x");
  const auto y = integerField(command, "y");
  if (x && y) setElectronPosition(*panel_, *x, *y);
}

ui::OverlayPanel& OverlayController::ensurePanel(OverlayForm form) {
  if (!panel_) {
    panel_ = panels_.makePanel(panelSize(form), view_);
    // The view needs the panel to request redraws, to be dragged and to report bounds.
    view_.setWindow(panel_.get());
  }
  return *panel_;
}

void OverlayController::resize(ui::OverlayPanel& panel, OverlayForm form) {
  const ui::Size size = panelSize(form);
  // A copy from before the resize, since the last step asks whether the old corner was the host's.
  const ui::Rect frame = panel.frame();
  if (frame.width == size.width && frame.height == size.height) return;
  // y grows upwards, so the origin has to move to keep the top: from 236 × 96 at y 500 to 56 × 56,
  // the top stays at 596 and y becomes 540.
  panel.setFrame({frame.minX(), frame.maxY() - size.height, size.width, size.height}, true);
  // The corner stays the host's, even where doubles moved it a little.
  if (holdsHostCorner(frame)) hostCorner_->global = topLeftOf(panel.frame());
}

void OverlayController::setElectronPosition(ui::OverlayPanel& panel, int64_t x, int64_t y) {
  // The host names the top-left corner; the panel's origin is its bottom-left one.
  const double top = ui::primaryTop(screens_);
  const ui::Point topLeft =
      ui::globalPointFromHost({static_cast<double>(x), static_cast<double>(y)}, top);
  panel.setFrameOrigin({topLeft.x, topLeft.y - panel.frame().height});
  // The corner is read back from the panel, not taken from topLeft: subtracting and adding the
  // height can shift a double, and holdsHostCorner compares exactly.
  hostCorner_ = HostCorner{x, y, topLeftOf(panel.frame()), top};
}

void OverlayController::positionAtBottomRight(ui::OverlayPanel& panel) {
  const std::optional<ui::Screen> target = ui::screenUnderPointer(screens_);
  // Dropped even when there is no screen to move to, so later reports are computed from the frame.
  hostCorner_.reset();
  if (!target) return;
  const ui::Rect& visible = target->visibleFrame;
  panel.setFrameOrigin(
      {visible.maxX() - panel.frame().width - kCornerMargin, visible.minY() + kCornerMargin});
}

void OverlayController::screensChanged() {
  if (!panel_ || !positioned_) return;
  if (!ui::isOffEveryScreen(panel_->frame(), screens_.screens())) return;
  positionAtBottomRight(*panel_);
  // The view's report, computed from the frame, is enough here: the host's corner has just been
  // dropped.
  view_.emitBounds("moved");
}

}  // namespace pavrel::overlay
