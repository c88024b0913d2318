#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "application.h"
#include "error.h"

namespace pavrel::ui::gtk {

// GTK on X11 (on Wayland through XWayland, where override-redirect placement and stacking
// work), with the GLib main loop as the main queue.
class MainLoopApplication : public Application {
 public:
  // Opens the display. Fails when there is none to open.
  static Status initialise();

  MainLoopApplication();
  ~MainLoopApplication() override;
  MainLoopApplication(const MainLoopApplication&) = delete;
  MainLoopApplication& operator=(const MainLoopApplication&) = delete;

  void post(std::function<void()> work) override;
  void terminate() override;
  // Runs the main loop until terminate(); returns the exit status, 0.
  int run();

 private:
  static gboolean drain(gpointer self);

  GMainLoop* loop_;
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;  // guarded by mutex_
  bool scheduled_ = false;                     // guarded by mutex_
  bool terminated_ = false;                    // main thread only
};

}  // namespace pavrel::ui::gtk
