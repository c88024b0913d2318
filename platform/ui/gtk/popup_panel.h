#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <utility>

#include "gtk/x11_screens.h"
#include "panel.h"

namespace pavrel::ui::gtk {

// The overlay panel as an override-redirect (popup) X11 window with an RGBA visual: no window
// manager decorates, focuses, lists or moves it, and it shows on every workspace. It raises
// itself when another window is mapped, as notification bubbles do. Without a compositor the
// transparent parts would show black, so the window is shaped to the content's drawn area;
// its input shape always is, so clicks there reach the windows below.
class PopupPanel : public OverlayPanel {
 public:
  PopupPanel(Size size, PanelContent& content, X11Screens& screens, std::string fontFamily);
  ~PopupPanel() override;
  PopupPanel(const PopupPanel&) = delete;
  PopupPanel& operator=(const PopupPanel&) = delete;

  Rect frame() const override;
  void setFrame(const Rect& frame, bool display) override;
  void setFrameOrigin(Point origin) override;
  void orderFrontRegardless() override;
  void setNeedsDisplay() override;

  // Puts a widget (a web view, say) over the whole panel, above what the content draws and
  // clipped to the content's shape; the panel takes a reference. The content still gets the
  // pointer events the widget leaves unhandled. At most one.
  void setChild(GtkWidget* child);

 private:
  static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean onMotion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean onRelease(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean onLeave(GtkWidget*, GdkEventCrossing* event, gpointer self);
  static void onRealize(GtkWidget*, gpointer self);
  static void onCompositedChanged(GdkScreen*, gpointer self);
  static GdkFilterReturn onRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer self);

  Point viewPoint(double x, double y) const { return {x, frame_.height - y}; }
  // Runs a content handler with the event's root position as the pointer position.
  template <typename Handler>
  void withEventPointer(double rootX, double rootY, Handler handler) {
    screens_.setEventPointer(Point{rootX, rootY});
    handler();
    screens_.setEventPointer(std::nullopt);
  }
  void applyShape();

  GtkWidget* window_;
  GtkWidget* child_ = nullptr;  // owned by window_
  PanelContent& content_;
  X11Screens& screens_;
  std::string fontFamily_;
  Rect frame_;  // the frame last set, in global coordinates
  // Where that put the window, and the primary monitor it was counted from: once the monitors
  // change, the window stays where it is on the root, but its global frame may not.
  Point root_;
  Rect framePrimary_;
  bool pressed_ = false;
  bool watchingRoot_ = false;
  gulong compositedHandler_ = 0;
  std::optional<std::pair<Rect, double>> appliedShape_;
  Size appliedShapeSize_;
};

// Makes PopupPanels drawn with the desktop's UI font.
class PopupPanelFactory : public PanelFactory {
 public:
  explicit PopupPanelFactory(X11Screens& screens);
  std::unique_ptr<OverlayPanel> makePanel(Size size, PanelContent& content) override;

 private:
  X11Screens& screens_;
  std::string fontFamily_;
};

}  // namespace pavrel::ui::gtk
