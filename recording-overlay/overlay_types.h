#pragma once

#include <optional>
#include <string_view>

#include "ui/geometry.h"

namespace pavrel::overlay {

// The recording state and the panel's form as the host names them; the enumerator names are
// the wire texts.
enum class OverlayStatus { recording, paused };
enum class OverlayForm { expanded, collapsed };

// Exact, case-sensitive; anything else is no value.
std::optional<OverlayStatus> overlayStatusFromText(std::string_view text);
std::optional<OverlayForm> overlayFormFromText(std::string_view text);

// The panel's size for a form, in points.
ui::Size panelSize(OverlayForm form);

}  // namespace pavrel::overlay
