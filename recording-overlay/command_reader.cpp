/*
 * Turns a byte stream into parsed commands and carries them from a reading thread to the main
 * queue. Each command is admitted to the backlog, posted, handled and then released; termination
 * is posted after the last one.
 */
#include "command_reader.h"

#include <unistd.h>

#include <cerrno>

#include "line_splitter.h"

namespace pavrel::overlay {

void readCommands(int fd, size_t maxLineBytes,
                  const std::function<void(Json command, size_t lineBytes)>& onCommand,
                  const std::function<void()>& onEnd) {
  LineSplitter lines(maxLineBytes);
  const LineSplitter::LineHandler handOver = [&](std::string_view line) {
    if (auto command = parseCommandLine(line)) onCommand(std::move(*command), line.size());
  };
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // A signal can interrupt read before data arrives; that is not the end of input.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    lines.feed({buffer, static_cast<size_t>(got)}, handOver);
  }
  lines.finish(handOver);
  onEnd();
}

std::thread startCommandReader(int fd, ui::Application& application, CommandBacklog& backlog,
                               std::function<void(const Json&)> handle) {
  return std::thread([fd, &application, &backlog, handle = std::move(handle)] {
    readCommands(
        fd, kMaxCommandLineBytes,
        [&](Json command, size_t lineBytes) {
          // Admitting before posting keeps release from running ahead of the count, which would
          // wrap the unsigned totals.
          backlog.admit(lineBytes);
          application.post([&backlog, handle, lineBytes, command = std::move(command)] {
            handle(command);
            backlog.release(lineBytes);
          });
        },
        [&] { application.post([&application] { application.terminate(); }); });
  });
}

}  // namespace pavrel::overlay
