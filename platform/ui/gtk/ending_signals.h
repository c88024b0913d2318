#pragma once

#include <glib.h>

#include <array>
#include <functional>

namespace pavrel::ui::gtk {

// SIGTERM, SIGINT and SIGHUP still end the process as their default action does (killed by
// that signal), but only after a last step has run on the main loop: what must not outlive the
// process, such as a child process that would otherwise end seconds later, is ended first. A
// signal that arrives before the loop runs is handled once it does.
class EndingSignals {
 public:
  explicit EndingSignals(std::function<void()> lastStep);
  ~EndingSignals();
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

 private:
  struct Watch {
    EndingSignals* owner = nullptr;
    int signal = 0;
    guint source = 0;
  };
  static gboolean onSignal(gpointer watch);

  std::function<void()> lastStep_;
  std::array<Watch, 3> watches_;
};

}  // namespace pavrel::ui::gtk
