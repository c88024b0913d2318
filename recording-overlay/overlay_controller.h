#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "overlay_types.h"
#include "overlay_view.h"
#include "protocol.h"
#include "ui/application.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace pavrel::overlay {

// Carries out the host's commands: makes, sizes, places and shows the one panel, and updates
// the view. Main thread only.
class OverlayController {
 public:
  OverlayController(ui::Application& application, ui::PanelFactory& panels,
                    const ui::Screens& screens, ui::SymbolSource& symbols);

  // One command object from standard input. Bad commands are ignored without a trace.
  void handle(const Json& command);

  // The panel, made at the form's size (hidden, at the global origin) when there is none yet.
  ui::OverlayPanel& ensurePanel(OverlayForm form);
  // Gives the panel the form's size, keeping its top-left corner.
  void resize(ui::OverlayPanel& panel, OverlayForm form);
  // Puts the panel's top-left corner at a host point, on a screen or not.
  void setElectronPosition(ui::OverlayPanel& panel, int64_t x, int64_t y);
  // 16 points inside the bottom-right corner of the visible area of the screen under the
  // pointer (the main screen when none is); left where it is without any screen.
  void positionAtBottomRight(ui::OverlayPanel& panel);

  // The monitors changed: a placed panel that now lies on no screen goes to its default place,
  // reported as a move (as a drag's end is), since the host keeps the place it last heard.
  void screensChanged();

  OverlayView& view() { return view_; }
  ui::OverlayPanel* panel() const { return panel_.get(); }
  bool positioned() const { return positioned_; }

 private:
  void handleState(const Json& command);
  void handlePosition(const Json& command);
  // The bounds event for the panel, with the host's own integers for the corner while the
  // panel is where the host last put it.
  void emitBounds(const ui::OverlayPanel& panel) const;

  // Whether the panel's top-left corner with this frame is still the one the host asked for.
  bool holdsHostCorner(const ui::Rect& frame) const;

  // The top-left corner the host last asked for, and where that put the panel's top-left
  // corner in global coordinates (with the primary screen's top then). The frame is in
  // doubles, which hold integers exactly only up to 2^53: without this a far-off position
  // would come back changed in the bounds event.
  struct HostCorner {
    int64_t x = 0;
    int64_t y = 0;
    ui::Point global;
    double primaryTop = 0;
  };

  ui::Application& application_;
  ui::PanelFactory& panels_;
  const ui::Screens& screens_;
  OverlayView view_;
  std::unique_ptr<ui::OverlayPanel> panel_;  // after view_: it shows the view, so goes first
  bool positioned_ = false;
  std::optional<HostCorner> hostCorner_;
};

}  // namespace pavrel::overlay
