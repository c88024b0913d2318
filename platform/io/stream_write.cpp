/*
 * Writes blocks and lines to descriptors through one retry loop, and turns a closed host pipe into
 * the end of the process by signal.
 */
#include "io/stream_write.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace pavrel::io {

bool writeFully(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  size_t offset = 0;
  while (offset < size) {
    // With 10000 bytes asked and 4096 taken, the next round writes the remaining 5904 from offset
    // 4096.
    ssize_t written = ::write(fd, bytes + offset, size - offset);
    if (written > 0) {
      offset += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      // The result in pfd is not examined: on a hang-up poll returns too, and the next write
      // reports the error.
      while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    return false;
  }
  return true;
}

void endProcessOnBrokenPipe() {
  endProcessBySignal(SIGPIPE);
}

void endProcessBySignal(int signal) {
  ::signal(signal, SIG_DFL);
  kill(getpid(), signal);
}

void writeToHost(int fd, const void* data, size_t size) {
  if (!writeFully(fd, data, size) && errno == EPIPE) endProcessOnBrokenPipe();
}

void writeStderrLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  writeFully(STDERR_FILENO, line.data(), line.size());
}

}  // namespace pavrel::io
