/*
 * Paints the view from its stored status, form, time, locale and hovered button, and reports the
 * outline that goes with the current form. Drawing changes none of that state, so a change shows
 * up only through a redraw request from a setter or a pointer method. Later fills cover earlier
 * ones, which makes the order of calls matter: card, header, texts, button backgrounds, then
 * symbols.
 */
#include <cmath>

#include "overlay_layout.h"
#include "overlay_text.h"
#include "overlay_view.h"

namespace pavrel::overlay {

using namespace layout;

void OverlayView::draw(ui::Canvas& canvas) {
  // Everything is drawn anew each time; nothing depends on what was there before.
  if (form_ == OverlayForm::collapsed) {
    drawCollapsed(canvas);
  } else {
    drawExpanded(canvas);
  }
}

std::optional<std::pair<ui::Rect, double>> OverlayView::shape() const {
  // A radius of half the width (20 of 40) turns the square into a circle, matching the oval drawn
  // for the bubble.
  if (form_ == OverlayForm::collapsed) return std::pair{kBubble, kBubble.width / 2};
  return std::pair{kCard, kCardRadius};
}

void OverlayView::drawCollapsed(ui::Canvas& canvas) {
  const bool recording = status_ == OverlayStatus::recording;
  canvas.fillOval(kBubble, recording ? kRecordingRed : kPausedBubbleGrey);
  if (recording) {
    canvas.fillOval(kBubbleDot, kBubbleDotColor);
  } else {
    drawSymbol(canvas, "pause.fill", kBubbleSymbol, 9, kSymbolWhite, 6);
  }
}

void OverlayView::drawExpanded(ui::Canvas& canvas) {
  const bool recording = status_ == OverlayStatus::recording;
  canvas.fillRoundedRect(kCard, kCardRadius, kCardColor);

  // The header band and the separator take the card's rounded top corners.
  canvas.saveState();
  // The band is a plain rectangle reaching the card's top corners; without the clip its square
  // corners would stick out past the rounding.
  canvas.clipRoundedRect(kCard, kCardRadius);
  canvas.fillRect(kHeaderBand, kHeaderColor, canvas.compositingOperation());
  canvas.fillRect(kSeparator, kControlColor, canvas.compositingOperation());
  // Ends the clip, so that it does not apply to the rest of the drawing.
  canvas.restoreState();

  canvas.fillOval(kStatusDot, recording ? kRecordingRed : kPausedDotGrey);

  const std::string_view label = statusLabel(locale_, status_);
  const ui::Font labelFont{kLabelFontSize, true};
  // The text box is centred on kLabelMidY with its height rounded up to whole points: a measured
  // 13.2 becomes 14, and the box runs from y 66 to 80.
  const double h = std::ceil(canvas.measureText(label, labelFont).height);
  canvas.drawText(label, ui::Rect{kLabelX, kLabelMidY - h / 2, kLabelWidth, h}, labelFont,
                  kLabelWhite);

  canvas.drawText(timerText(elapsedMs_), kTimer, ui::Font{kTimerFontSize, true}, kTimerWhite);

  // The two header buttons have a background only while hovered; pause and stop always have one
  // and just change its colour.
  if (hoveredTarget_ == HoverTarget::restore) {
    canvas.fillRoundedRect(kRestoreButton, kSmallButtonRadius, kHoverHighlight);
  }
  if (hoveredTarget_ == HoverTarget::collapse) {
    canvas.fillRoundedRect(kCollapseButton, kSmallButtonRadius, kHoverHighlight);
  }
  canvas.fillRoundedRect(kPauseButton, kButtonRadius,
                         hoveredTarget_ == HoverTarget::pause ? kControlHoverColor : kControlColor);
  canvas.fillRoundedRect(kStopButton, kButtonRadius,
                         hoveredTarget_ == HoverTarget::stop ? kStopHoverColor : kControlColor);

  // The pause button shows what a press will do.
  drawSymbol(canvas, recording ? "pause.fill" : "play.fill", kPauseButton, 9, kSymbolWhite, 10);
  // Symbols come after all button fills, which would otherwise cover them.
  drawSymbol(canvas, "stop.fill", kStopButton, 9, kSymbolWhite, 10);
  drawSymbol(canvas, "arrow.up.left.and.arrow.down.right", kRestoreButton, 10, kRestoreSymbolWhite,
             4);
  // Unlike the restore symbol, this one also brightens under the pointer, from 0.58 to 0.82 white.
  drawSymbol(
      canvas, "xmark", kCollapseButton, 10,
      hoveredTarget_ == HoverTarget::collapse ? kCollapseSymbolHoverWhite : kCollapseSymbolWhite,
      4);
}

void OverlayView::drawSymbol(ui::Canvas& canvas, std::string_view name, const ui::Rect& rect,
                             double pointSize, ui::Color color, double inset) {
  const auto image = symbols_.symbol(name, pointSize);
  if (!image) return;  // an unknown symbol is left out; its button is still drawn
  canvas.drawTintedImage(*image, rect.inset(inset), color);
}

}  // namespace pavrel::overlay
