#pragma once

#include <optional>
#include <vector>

#include "screens.h"

namespace pavrel::ui::testing {

// Screens as a test sets them: a list (primary first), a main screen and a pointer position.
class FakeScreens : public Screens {
 public:
  std::vector<Screen> list;
  std::optional<Screen> main;
  Point pointer;

  std::vector<Screen> screens() const override { return list; }
  std::optional<Screen> mainScreen() const override { return main; }
  Point pointerLocation() const override { return pointer; }
};

}  // namespace pavrel::ui::testing
