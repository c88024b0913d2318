#include "bridge.h"

#include <cerrno>

#include "io/stream_write.h"

namespace pavrel::meeting {

void Bridge::scriptMessage(const std::optional<std::string>& text) {
  // Exactly the two words: no other case, no spaces, no other type.
  if (!text || (*text != "confirm" && *text != "dismiss")) return;
  writeLine(outputFd_, R"({"action":")" + *text + R"("})");
}

void Bridge::navigationStarted() {
  failed_ = false;
}

void Bridge::navigationFailed(bool committed, const std::string& description) {
  failed_ = true;
  if (!committed) writeLine(errorFd_, "[meeting-overlay] Failed to load HTML: " + description);
}

void Bridge::navigationFinished() {
  if (failed_) return;
  if (panel_ != nullptr) panel_->orderFrontRegardless();
  writeLine(outputFd_, R"({"action":"ready"})");
}

void Bridge::writeLine(int fd, const std::string& text) const {
  const std::string line = text + "\n";
  // Only the host's pipe ends the process when it is closed; a closed stderr is ignored.
  if (io::writeFully(fd, line.data(), line.size()) || fd != outputFd_ || errno != EPIPE) return;
  if (lastStep_) lastStep_();
  io::endProcessOnBrokenPipe();
}

}  // namespace pavrel::meeting
