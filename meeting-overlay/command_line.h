#pragma once

#include <optional>
#include <span>
#include <string>

namespace pavrel::meeting {

// What the host asks for: the page to show and the three values handed to it unexamined.
struct PageRequest {
  std::string htmlPath;  // as given: absolute, or relative to the working directory
  std::string platform;
  std::string locale;
  std::string mode;
};

// Reads the arguments after the program name: exactly four, and something must exist at the
// path (a file or a folder). Nothing otherwise; the program then ends with status 2.
std::optional<PageRequest> parseCommandLine(std::span<const char* const> arguments);

}  // namespace pavrel::meeting
