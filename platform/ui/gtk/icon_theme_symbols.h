#pragma once

#include <map>
#include <string>
#include <utility>

#include "symbols.h"

namespace pavrel::ui::gtk {

// Symbols from the current icon theme's symbolic icons, kept once loaded.
class IconThemeSymbols : public SymbolSource {
 public:
  std::optional<SymbolImage> symbol(std::string_view name, double pointSize) override;

 private:
  std::map<std::pair<std::string, int>, std::optional<SymbolImage>> cache_;
};

}  // namespace pavrel::ui::gtk
