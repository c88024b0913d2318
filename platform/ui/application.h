#pragma once

#include <functional>

namespace pavrel::ui {

// The GUI application: its main loop is the main queue, on which every window, drawing and
// pointer call runs.
class Application {
 public:
  virtual ~Application() = default;
  // Runs work on the main thread after everything posted before it, in order. Any thread.
  virtual void post(std::function<void()> work) = 0;
  // Ends the application: run() returns 0. Main thread only.
  virtual void terminate() = 0;
};

}  // namespace pavrel::ui
