/*
 * Stands in for a real panel and its factory in tests: calls on a panel only change public fields,
 * which the test reads back through the pointers the factory keeps in `made`.
 */
#pragma once

#include <memory>
#include <vector>

#include "panel.h"

namespace pavrel::ui::testing {

// A panel that only keeps its frame and counts what was asked of it.
class FakePanel : public OverlayPanel {
 public:
  FakePanel(Size size, PanelContent& shown) : content(shown), rect{0, 0, size.width, size.height} {}

  Rect frame() const override { return rect; }
  void setFrame(const Rect& frame, bool display) override {
    rect = frame;
    ++setFrameCalls;
    if (display) ++displays;
  }
  // Moves the rectangle without touching setFrameCalls or displays, so a test sees a plain move
  // only in `rect`.
  void setFrameOrigin(Point origin) override {
    rect.x = origin.x;
    rect.y = origin.y;
  }
  void orderFrontRegardless() override {
    visible = true;
    ++orderFrontCalls;
  }
  void setNeedsDisplay() override { ++displays; }

  PanelContent& content;
  Rect rect;
  bool visible = false;
  int setFrameCalls = 0;
  int orderFrontCalls = 0;
  int displays = 0;
};

class FakePanelFactory : public PanelFactory {
 public:
  std::unique_ptr<OverlayPanel> makePanel(Size size, PanelContent& content) override {
    auto panel = std::make_unique<FakePanel>(size, content);
    // Entries stay after a panel is destroyed, so use one only while its owner holds the panel.
    made.push_back(panel.get());
    return panel;
  }
  std::vector<FakePanel*> made;  // borrowed: the caller owns them
};

}  // namespace pavrel::ui::testing
