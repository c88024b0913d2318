#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "panel.h"
#include "web_view.h"

namespace pavrel::meeting {

// The overlay's voice towards the host: turns the page's messages into decision lines on
// standard output, shows the panel and writes the ready line when a page has loaded, and
// reports a page that could not be loaded on standard error. Each line is one write.
//
// Output lines: {"action":"ready"}, {"action":"confirm"}, {"action":"dismiss"}. A line that
// finds standard output closed by the host ends the process with SIGPIPE, after the last step.
class Bridge : public web::WebViewDelegate {
 public:
  // Writes to the given descriptors (standard output and error by default; tests pass pipes).
  explicit Bridge(int outputFd = 1, int errorFd = 2) : outputFd_(outputFd), errorFd_(errorFd) {}

  // The panel to show; borrowed, set once before the page is loaded.
  void setPanel(ui::OverlayPanel* panel) { panel_ = panel; }
  // Run when a closed standard output is about to end the process, before it ends.
  void setLastStep(std::function<void()> lastStep) { lastStep_ = std::move(lastStep); }

  void scriptMessage(const std::optional<std::string>& text) override;
  void navigationStarted() override;
  void navigationFailed(bool committed, const std::string& description) override;
  void navigationFinished() override;

 private:
  void writeLine(int fd, const std::string& text) const;

  int outputFd_;
  int errorFd_;
  ui::OverlayPanel* panel_ = nullptr;
  std::function<void()> lastStep_;
  // The navigation under way failed: its end must neither show the panel nor say "ready".
  bool failed_ = false;
};

}  // namespace pavrel::meeting
