/*
 * Maps the host's words to enumerators and a form to its panel size; a word without a match gives
 * no value, which makes the controller drop the state command.
 */
#include "overlay_types.h"

namespace pavrel::overlay {

std::optional<OverlayStatus> overlayStatusFromText(std::string_view text) {
  if (text == "recording") return OverlayStatus::recording;
  if (text == "paused") return OverlayStatus::paused;
  return std::nullopt;
}

std::optional<OverlayForm> overlayFormFromText(std::string_view text) {
  if (text == "expanded") return OverlayForm::expanded;
  if (text == "collapsed") return OverlayForm::collapsed;
  return std::nullopt;
}

// The rectangles in overlay_layout.h are laid out for exactly these sizes.
ui::Size panelSize(OverlayForm form) {
  return form == OverlayForm::collapsed ? ui::Size{56, 56} : ui::Size{236, 96};
}

}  // namespace pavrel::overlay
