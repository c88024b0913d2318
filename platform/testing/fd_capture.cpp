/*
 * Points a descriptor at an in-memory file, reads that file back by position, and finally restores
 * the descriptor from a saved duplicate.
 */
#include "testing/fd_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace pavrel::testing {

FdCapture::FdCapture(int fd) : fd_(fd) {
  // Text already buffered by stdio would otherwise be flushed into the capture later.
  std::fflush(stdout);
  std::fflush(stderr);
  file_ = memfd_create("fd-capture", MFD_CLOEXEC);
  saved_ = dup(fd_);
  dup2(file_, fd_);
}

FdCapture::~FdCapture() {
  finish();
}

std::string readWholeFile(int fd) {
  std::string out;
  char buffer[65536];
  off_t offset = 0;
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n) {
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string FdCapture::contents() const {
  return readWholeFile(file_);
}

std::string FdCapture::finish() {
  // A second call, such as the destructor's, returns empty.
  if (saved_ < 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  std::string out = contents();
  dup2(saved_, fd_);
  close(saved_);
  close(file_);
  saved_ = -1;
  file_ = -1;
  return out;
}

}  // namespace pavrel::testing
