#include "command_reader.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace pavrel::overlay {
namespace {

void handOver(std::string& line, const std::function<void(Json)>& onCommand) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (auto command = parseCommandLine(line)) onCommand(std::move(*command));
}

}  // namespace

void readCommands(int fd, const std::function<void(Json)>& onCommand,
                  const std::function<void()>& onEnd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = pending.substr(start, end - start);
      handOver(line, onCommand);
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) handOver(pending, onCommand);
  onEnd();
}

std::thread startCommandReader(int fd, ui::Application& application,
                               std::function<void(const Json&)> handle) {
  return std::thread([fd, &application, handle = std::move(handle)] {
    readCommands(
        fd,
        [&](Json command) {
          application.post([handle, command = std::move(command)] { handle(command); });
        },
        [&] { application.post([&application] { application.terminate(); }); });
  });
}

}  // namespace pavrel::overlay
