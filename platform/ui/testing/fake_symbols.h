#pragma once

#include <set>
#include <string>

#include "symbols.h"

namespace pavrel::ui::testing {

// Every symbol is a 4×4 image whose middle 2×2 pixels are opaque grey ink and the rest clear,
// so a render shows where the symbol went and in which colour. Names in `missing` are unknown.
class FakeSymbols : public SymbolSource {
 public:
  std::optional<SymbolImage> symbol(std::string_view name, double pointSize) override {
    requests.push_back({std::string(name), pointSize});
    if (missing.contains(std::string(name))) return std::nullopt;
    SymbolImage image{4, 4, std::vector<uint32_t>(16, 0)};
    for (int y = 1; y < 3; ++y) {
      for (int x = 1; x < 3; ++x) image.pixels[static_cast<size_t>(y) * 4 + x] = 0xff808080;
    }
    return image;
  }

  struct Request {
    std::string name;
    double pointSize;
  };
  std::vector<Request> requests;
  std::set<std::string> missing;
};

}  // namespace pavrel::ui::testing
