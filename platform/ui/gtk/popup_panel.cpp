#include "gtk/popup_panel.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include "cairo_canvas.h"

namespace pavrel::ui::gtk {
namespace {

// The family of the desktop's UI font ("Cantarell 11" gives "Cantarell"); Sans without one.
std::string desktopFontFamily() {
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
  std::string family = "Sans";
  if (name != nullptr) {
    PangoFontDescription* description = pango_font_description_from_string(name);
    if (const char* f = pango_font_description_get_family(description); f != nullptr && *f) {
      family = f;
    }
    pango_font_description_free(description);
    g_free(name);
  }
  return family;
}

// X carries window positions as 16-bit and sizes as 16-bit unsigned values; anything beyond
// would wrap around to some unrelated place, so it is held at the edge instead.
int whole(double points, double low = -32768, double high = 32767) {
  if (std::isnan(points)) return 0;
  return static_cast<int>(std::lround(std::clamp(points, low, high)));
}

// The pixels of a rounded rectangle (y-down, in a window of `size`) as a region.
cairo_region_t* roundedRegion(Size size, const Rect& rect, double radius) {
  cairo_surface_t* mask =
      cairo_image_surface_create(CAIRO_FORMAT_A1, whole(size.width, 1), whole(size.height, 1));
  cairo_t* cr = cairo_create(mask);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  CairoCanvas canvas(cr, size.height);
  canvas.fillRoundedRect(rect, radius, Color{0, 0, 0, 1});
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  return region;
}

}  // namespace

PopupPanel::PopupPanel(Size size, PanelContent& content, X11Screens& screens,
                       std::string fontFamily)
    : window_(gtk_window_new(GTK_WINDOW_POPUP)),
      content_(content),
      screens_(screens),
      fontFamily_(std::move(fontFamily)),
      frame_{0, 0, size.width, size.height} {
  GtkWindow* window = GTK_WINDOW(window_);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
    gtk_widget_set_visual(window_, rgba);
  }
  gtk_widget_set_app_paintable(window_, TRUE);
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_stick(window);
  gtk_widget_add_events(window_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                     GDK_BUTTON_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(window_, "draw", G_CALLBACK(onDraw), this);
  g_signal_connect(window_, "motion-notify-event", G_CALLBACK(onMotion), this);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(onPress), this);
  g_signal_connect(window_, "button-release-event", G_CALLBACK(onRelease), this);
  g_signal_connect(window_, "leave-notify-event", G_CALLBACK(onLeave), this);
  g_signal_connect(window_, "realize", G_CALLBACK(onRealize), this);
  compositedHandler_ = g_signal_connect(gtk_widget_get_screen(window_), "composited-changed",
                                        G_CALLBACK(onCompositedChanged), this);
  setFrame(frame_, false);
}

PopupPanel::~PopupPanel() {
  g_signal_handler_disconnect(gtk_widget_get_screen(window_), compositedHandler_);
  if (watchingRoot_) gdk_window_remove_filter(gdk_get_default_root_window(), onRootEvent, this);
  gtk_widget_destroy(window_);
}

Rect PopupPanel::frame() const {
  const DesktopSpace space = screens_.space();
  if (space.primary() == framePrimary_) return frame_;
  return space.globalFromRoot(Rect{root_.x, root_.y, frame_.width, frame_.height});
}

void PopupPanel::setFrame(const Rect& frame, bool display) {
  frame_ = frame;
  const DesktopSpace space = screens_.space();
  const Point root = space.rootOrigin(frame);
  framePrimary_ = space.primary();
  root_ = Point{double(whole(root.x)), double(whole(root.y))};
  gtk_window_resize(GTK_WINDOW(window_), whole(frame.width, 1), whole(frame.height, 1));
  gtk_window_move(GTK_WINDOW(window_), whole(root.x), whole(root.y));
  if (display) setNeedsDisplay();
}

void PopupPanel::setFrameOrigin(Point origin) {
  const Rect current = frame();
  setFrame(Rect{origin.x, origin.y, current.width, current.height}, false);
}

void PopupPanel::orderFrontRegardless() {
  if (!gtk_widget_get_visible(window_)) gtk_widget_show(window_);
  if (GdkWindow* gdkWindow = gtk_widget_get_window(window_)) gdk_window_raise(gdkWindow);
}

void PopupPanel::setChild(GtkWidget* child) {
  child_ = child;
  gtk_container_add(GTK_CONTAINER(window_), child);
  gtk_widget_show(child);
}

void PopupPanel::setNeedsDisplay() {
  // The content may have changed its form: reshape now rather than at the next frame, so the
  // old shape's corners never show in between.
  applyShape();
  gtk_widget_queue_draw(window_);
}

void PopupPanel::applyShape() {
  GdkWindow* gdkWindow = gtk_widget_get_window(window_);
  const auto shape = content_.shape();
  if (gdkWindow == nullptr || (shape == appliedShape_ && frame_.size() == appliedShapeSize_)) {
    return;
  }
  appliedShape_ = shape;
  appliedShapeSize_ = frame_.size();
  if (!shape) {
    gdk_window_shape_combine_region(gdkWindow, nullptr, 0, 0);
    gdk_window_input_shape_combine_region(gdkWindow, nullptr, 0, 0);
    return;
  }
  cairo_region_t* region = roundedRegion(frame_.size(), shape->first, shape->second);
  gdk_window_input_shape_combine_region(gdkWindow, region, 0, 0);
  // A compositor blends the transparent pixels; a plain X server would show them black.
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window_));
  gdk_window_shape_combine_region(gdkWindow, composited ? nullptr : region, 0, 0);
  cairo_region_destroy(region);
}

gboolean PopupPanel::onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<PopupPanel*>(data);
  self->applyShape();
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_save(cr);
  cairo_matrix_t gtkMatrix;
  cairo_get_matrix(cr, &gtkMatrix);
  CairoCanvas canvas(cr, self->frame_.height, self->fontFamily_);
  self->content_.draw(canvas);
  if (self->child_ != nullptr) {
    // Returning TRUE below skips GTK's own drawing of children, so the child is drawn here,
    // inside the shape: with a compositor no bounding shape cuts the corners off.
    if (const auto shape = self->content_.shape()) {
      canvas.clipRoundedRect(shape->first, shape->second);
    }
    // The canvas counts y upwards; the child draws in GTK's own coordinates (the clip stays,
    // it is kept in device space).
    cairo_set_matrix(cr, &gtkMatrix);
    gtk_container_propagate_draw(GTK_CONTAINER(self->window_), self->child_, cr);
  }
  cairo_restore(cr);
  return TRUE;
}

gboolean PopupPanel::onMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<PopupPanel*>(data);
  const Point p = self->viewPoint(event->x, event->y);
  self->withEventPointer(event->x_root, event->y_root, [&] {
    if (self->pressed_) {
      self->content_.pointerDragged(p);
    } else {
      self->content_.pointerMoved(p);
    }
  });
  return TRUE;
}

gboolean PopupPanel::onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<PopupPanel*>(data);
  // The extra double- and triple-click events repeat a press already handled.
  if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return TRUE;
  self->pressed_ = true;
  self->withEventPointer(event->x_root, event->y_root,
                         [&] { self->content_.pointerDown(self->viewPoint(event->x, event->y)); });
  return TRUE;
}

gboolean PopupPanel::onRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<PopupPanel*>(data);
  if (event->button != GDK_BUTTON_PRIMARY || !self->pressed_) return TRUE;
  self->pressed_ = false;
  // GDK may coalesce the last motion into the release; let the content see where the pointer
  // ended before it sees the release, as it would after a separate motion event.
  const Point p = self->viewPoint(event->x, event->y);
  self->withEventPointer(event->x_root, event->y_root, [&] {
    self->content_.pointerDragged(p);
    self->content_.pointerUp(p);
  });
  return TRUE;
}

gboolean PopupPanel::onLeave(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto* self = static_cast<PopupPanel*>(data);
  if (event->detail != GDK_NOTIFY_INFERIOR) self->content_.pointerExited();
  return TRUE;
}

void PopupPanel::onRealize(GtkWidget*, gpointer data) {
  auto* self = static_cast<PopupPanel*>(data);
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(
      root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  gdk_window_add_filter(root, onRootEvent, self);
  self->watchingRoot_ = true;
  self->applyShape();
}

void PopupPanel::onCompositedChanged(GdkScreen*, gpointer data) {
  // A compositor started or stopped: the bounding shape is needed only without one.
  auto* self = static_cast<PopupPanel*>(data);
  self->appliedShape_.reset();
  self->appliedShapeSize_ = {};
  self->applyShape();
}

GdkFilterReturn PopupPanel::onRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<PopupPanel*>(data);
  const auto* event = static_cast<const XEvent*>(xevent);
  GdkWindow* own = gtk_widget_get_window(self->window_);
  // Another top-level window appeared, possibly over us: stay on top of it.
  if (event->type == MapNotify && own != nullptr && gtk_widget_get_visible(self->window_) &&
      event->xmap.window != gdk_x11_window_get_xid(own)) {
    gdk_window_raise(own);
  }
  return GDK_FILTER_CONTINUE;
}

PopupPanelFactory::PopupPanelFactory(X11Screens& screens)
    : screens_(screens), fontFamily_(desktopFontFamily()) {}

std::unique_ptr<OverlayPanel> PopupPanelFactory::makePanel(Size size, PanelContent& content) {
  return std::make_unique<PopupPanel>(size, content, screens_, fontFamily_);
}

}  // namespace pavrel::ui::gtk
