#include "symbols.h"

#include <array>
#include <utility>

namespace pavrel::ui {

std::string_view iconNameForSymbol(std::string_view symbolName) {
  // Symbolic icons of the freedesktop/Adwaita theme. The restore symbol (two arrows pointing
  // out to opposite corners) has no exact match; view-fullscreen-symbolic is the closest
  // "arrows outward" icon every theme ships.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kIcons{{
      {"pause.fill", "media-playback-pause-symbolic"},
      {"play.fill", "media-playback-start-symbolic"},
      {"stop.fill", "media-playback-stop-symbolic"},
      {"xmark", "window-close-symbolic"},
      {"arrow.up.left.and.arrow.down.right", "view-fullscreen-symbolic"},
  }};
  for (const auto& [symbol, icon] : kIcons) {
    if (symbol == symbolName) return icon;
  }
  return {};
}

}  // namespace pavrel::ui
