#pragma once

#include <glib.h>

#include <array>
#include <functional>

struct _XDisplay;

namespace pavrel::ui::gtk {

// Runs a last step before the process ends, for what must not outlive it (a child process
// that would otherwise end seconds later):
// - SIGTERM, SIGINT and SIGHUP are taken on the main loop, which runs the step and then ends
//   the process by the same signal as its default action does (one that arrives before the
//   loop runs is handled once it does);
// - a lost X display runs the step before GDK ends the process as it always does.
// Made after the display is opened, one at a time.
class ProcessEnding {
 public:
  explicit ProcessEnding(std::function<void()> lastStep);
  ~ProcessEnding();
  ProcessEnding(const ProcessEnding&) = delete;
  ProcessEnding& operator=(const ProcessEnding&) = delete;

 private:
  using DisplayLossHandler = int (*)(_XDisplay*);
  struct Watch {
    ProcessEnding* owner = nullptr;
    int signal = 0;
    guint source = 0;
  };
  static gboolean onSignal(gpointer watch);
  static int onDisplayLost(_XDisplay* display);
  void takeLastStep();

  std::function<void()> lastStep_;
  bool stepTaken_ = false;
  std::array<Watch, 3> watches_;
  DisplayLossHandler previousDisplayLoss_ = nullptr;
};

}  // namespace pavrel::ui::gtk
