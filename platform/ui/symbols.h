#pragma once

#include <optional>
#include <string_view>

#include "canvas.h"

namespace pavrel::ui {

// System symbols by the names the views use ("pause.fill", "xmark", ...).
class SymbolSource {
 public:
  virtual ~SymbolSource() = default;
  // The symbol at about `pointSize` points, or nothing when it is unknown or cannot be loaded.
  virtual std::optional<SymbolImage> symbol(std::string_view name, double pointSize) = 0;
};

// The icon-theme icon that stands for a symbol name, or an empty view for a name we have none
// for.
std::string_view iconNameForSymbol(std::string_view symbolName);

}  // namespace pavrel::ui
