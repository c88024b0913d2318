#include "gtk/main_loop_application.h"

#include <gtk/gtk.h>

namespace pavrel::ui::gtk {

Status MainLoopApplication::initialise() {
  // Placement and stacking of override-redirect windows only work on X11; under Wayland this
  // runs through XWayland.
  gdk_set_allowed_backends("x11");
  // The same for the processes we start (WebKit's web process): left to itself, under Wayland
  // it would open the Wayland display beside our X one, and fail where that has no seat.
  g_setenv("GDK_BACKEND", "x11", TRUE);
  // Our windows are custom-drawn with nothing for assistive tools to read; skipping the
  // accessibility bus avoids a D-Bus round trip and warnings when no bus runs.
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  // Everything is drawn with Cairo in software; probing GLX would load the GL driver (with
  // LLVM, tens of megabytes resident) for nothing.
  g_setenv("GDK_GL", "disable", TRUE);
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error{"gtk", 1, "cannot open the X display"};
  }
  return Status::success();
}

MainLoopApplication::MainLoopApplication() : loop_(g_main_loop_new(nullptr, FALSE)) {}

MainLoopApplication::~MainLoopApplication() {
  g_main_loop_unref(loop_);
}

void MainLoopApplication::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(work));
  // One idle source drains everything in order; a source per item would leave the order to
  // GLib's scheduling.
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoopApplication::drain, this, nullptr);
  }
}

gboolean MainLoopApplication::drain(gpointer data) {
  auto* self = static_cast<MainLoopApplication*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->pending_);
    self->scheduled_ = false;
  }
  for (auto& work : batch) {
    if (self->terminated_) break;
    work();
  }
  return G_SOURCE_REMOVE;
}

void MainLoopApplication::terminate() {
  terminated_ = true;
  g_main_loop_quit(loop_);
}

int MainLoopApplication::run() {
  if (!terminated_) g_main_loop_run(loop_);
  return 0;
}

}  // namespace pavrel::ui::gtk
