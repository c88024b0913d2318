#pragma once

#include <string>

namespace pavrel::testing {

// Everything in the file behind `fd`, from its start, whatever its current offset.
std::string readWholeFile(int fd);

// Sends everything written to `fd` (1 or 2) into a temporary file until finish(), which puts
// the descriptor back and returns the bytes. Lets a test see exactly what a program writes to
// its standard streams, byte for byte.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // What was written so far, leaving the capture in place.
  std::string contents() const;
  // Restores the descriptor and returns what was written.
  std::string finish();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace pavrel::testing
