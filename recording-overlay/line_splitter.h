#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pavrel::overlay {

// Cuts a byte stream into lines, terminated by LF or CR LF (the terminator is not part of the
// line), in time linear in the input. A line longer than the limit is dropped as it arrives:
// the splitter never holds more than the limit (plus a CR), so a host that never ends a line
// costs nothing but the time to read it.
class LineSplitter {
 public:
  using LineHandler = std::function<void(std::string_view)>;

  explicit LineSplitter(size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

  // Hands every line that `bytes` completes to `onLine`, in order.
  void feed(std::string_view bytes, const LineHandler& onLine);
  // The end of input: a last line without a terminator counts too.
  void finish(const LineHandler& onLine);

  // Bytes of the unfinished line kept so far.
  size_t heldBytes() const { return partial_.size(); }

 private:
  void complete(std::string_view line, const LineHandler& onLine) const;

  size_t maxLineBytes_;
  std::string partial_;
  bool overlong_ = false;  // the unfinished line went past the limit: dropping the rest of it
};

}  // namespace pavrel::overlay
