#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "overlay_types.h"

namespace pavrel::overlay {

// The status label for a locale code ("cn", "en", "ja"; anything else, "tw" among them, gets
// the traditional Chinese texts). Case-sensitive.
std::string_view statusLabel(std::string_view locale, OverlayStatus status);

// Elapsed time as minutes and seconds, "%02d:%02d": whole seconds cut towards zero, nothing
// below 00:00, minutes counting on past 59.
std::string timerText(int64_t elapsedMs);

}  // namespace pavrel::overlay
