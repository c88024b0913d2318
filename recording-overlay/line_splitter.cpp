#include "line_splitter.h"

namespace pavrel::overlay {

void LineSplitter::feed(std::string_view bytes, const LineHandler& onLine) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!overlong_) {
      // One more byte than the limit: room for the CR of a CR LF terminator.
      if (partial_.size() + piece.size() > maxLineBytes_ + 1) {
        overlong_ = true;
        partial_.clear();
      } else if (end != std::string_view::npos && partial_.empty()) {
        complete(piece, onLine);  // a whole line in this input: no copy
      } else {
        partial_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    if (!overlong_ && !partial_.empty()) complete(partial_, onLine);
    partial_.clear();
    overlong_ = false;
    bytes.remove_prefix(end + 1);
  }
}

void LineSplitter::finish(const LineHandler& onLine) {
  if (!overlong_ && !partial_.empty()) complete(partial_, onLine);
  partial_.clear();
  overlong_ = false;
}

void LineSplitter::complete(std::string_view line, const LineHandler& onLine) const {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() <= maxLineBytes_) onLine(line);
}

}  // namespace pavrel::overlay
