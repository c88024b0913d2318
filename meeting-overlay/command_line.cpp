#include "command_line.h"

#include <sys/stat.h>

namespace pavrel::meeting {

std::optional<PageRequest> parseCommandLine(std::span<const char* const> arguments) {
  if (arguments.size() != 4) return std::nullopt;
  // Existence only, following symbolic links: a folder passes, a dangling link does not.
  struct stat info {};
  if (arguments[0][0] == '\0' || stat(arguments[0], &info) != 0) return std::nullopt;
  return PageRequest{arguments[0], arguments[1], arguments[2], arguments[3]};
}

}  // namespace pavrel::meeting
