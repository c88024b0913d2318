#pragma once

#include "panel.h"
#include "placement.h"

namespace pavrel::meeting {

// The panel's own part of its content: nothing drawn (the web view draws everything), the
// whole panel a rounded rectangle, so that its corners show what lies behind it and let
// clicks through.
class RoundedPanelShape : public ui::PanelContent {
 public:
  void draw(ui::Canvas&) override {}
  std::optional<std::pair<ui::Rect, double>> shape() const override {
    return std::pair{ui::Rect{0, 0, kPanelSize.width, kPanelSize.height}, kCornerRadius};
  }
};

}  // namespace pavrel::meeting
