/*
 * Parses text its callers have already read about a process, opening nothing itself. The readers
 * of multi-line text share one line walker, whose visitor returns false once a line has settled
 * the answer. Application and snap names stay views into the input until they pass a strict
 * character and length check; a name that fails it becomes an empty string.
 */
#include "audio/proc_facts.h"

#include <algorithm>
#include <limits>

#include "io/env_number.h"

namespace pavrel::audio {

namespace {

constexpr size_t kCommBytes = 15;  // TASK_COMM_LEN less its terminator

// The lines of `text`, each without its line feed.
template <typename Visit>
void forEachLine(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    if (!visit(text.substr(0, end))) return;
    // A last line without a line feed ends at the text's size, and the clamp keeps the removal
    // from running past it.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isAppId(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  int elements = 0;
  // The bound includes the size itself so that a trailing dot yields an empty last element: "a.b."
  // comes to start 4 and is refused.
  for (size_t start = 0; start <= id.size(); ++elements) {
    const size_t end = std::min(id.find('.', start), id.size());
    const std::string_view element = id.substr(start, end - start);
    if (element.empty() || (element[0] >= '0' && element[0] <= '9')) return false;
    for (const char c : element) {
      if (!isAsciiAlnum(c) && c != '_' && c != '-') return false;
    }
    start = end + 1;
  }
  return elements >= 3;
}

// "<name>.<app>..." after "snap.": the name, when it is one a snap can have.
std::string snapName(std::string_view afterPrefix) {
  const size_t dot = afterPrefix.find('.');
  // The dot's position is also the name's length, so this admits 1 to 64 characters and requires
  // something to follow the name.
  if (dot == 0 || dot == std::string_view::npos || dot > 64) return {};
  const std::string_view name = afterPrefix.substr(0, dot);
  const bool valid = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  return valid ? std::string(name) : std::string();
}

}  // namespace

std::vector<int32_t> namespacePids(std::string_view status) {
  std::vector<int32_t> pids;
  forEachLine(status, [&](std::string_view line) {
    if (!line.starts_with("NSpid:")) return true;
    line.remove_prefix(6);
    while (!(line = trimmed(line)).empty()) {
      const size_t end = std::min(line.find_first_of(" \t"), line.size());
      const auto pid = io::parseInt64(line.substr(0, end));
      if (!pid || *pid <= 0 || *pid > std::numeric_limits<int32_t>::max()) {
        // One bad field discards the pids already read, since a shortened list would present the
        // wrong one as the innermost.
        pids.clear();
        return false;
      }
      pids.push_back(static_cast<int32_t>(*pid));
      line.remove_prefix(end);
    }
    return false;
  });
  return pids;
}

bool hasEnded(std::string_view status) {
  bool ended = false;
  forEachLine(status, [&](std::string_view line) {
    if (!line.starts_with("State:")) return true;
    const std::string_view state = trimmed(line.substr(6));
    ended = state.starts_with('Z') || state.starts_with('X');
    return false;
  });
  return ended;
}

std::string flatpakAppId(std::string_view info) {
  std::string_view name;
  bool inApplication = false;
  forEachLine(info, [&](std::string_view line) {
    line = trimmed(line);
    if (line.starts_with('[')) {
      // Any other group header ends the application group, so a "name" key there is ignored.
      inApplication = line == "[Application]";
    } else if (inApplication) {
      const size_t equals = line.find('=');
      if (equals != std::string_view::npos && trimmed(line.substr(0, equals)) == "name") {
        name = trimmed(line.substr(equals + 1));  // as GKeyFile, the last one counts
      }
    }
    return true;
  });
  // Only the last name is checked: an earlier valid one does not stand in for a malformed last
  // one.
  return isAppId(name) ? std::string(name) : std::string();
}

std::string snapNameFromLabel(std::string_view label) {
  return label.starts_with("snap.") ? snapName(label.substr(5)) : std::string();
}

std::string snapNameFromCgroup(std::string_view cgroup) {
  std::string found;
  forEachLine(cgroup, [&](std::string_view line) {
    // hierarchy-ID:controllers:path
    const size_t path = line.find(':', line.find(':') + 1);
    // Without any colon, npos + 1 wraps to 0 and the second search fails as well, so the line is
    // skipped.
    if (path == std::string_view::npos) return true;
    line.remove_prefix(path + 1);
    for (size_t at = 0; (at = line.find("/snap.", at)) != std::string_view::npos; ++at) {
      // In "/snap.foo.bar/x" this passes on "foo.bar" and gets "foo". When no slash follows, the
      // huge length is cut by substr to the line's end.
      found = snapName(line.substr(at + 6, line.find('/', at + 1) - at - 6));
      if (!found.empty()) return false;
    }
    return true;
  });
  return found;
}

bool runsBinary(std::string_view binary, std::string_view comm, std::string_view exePath) {
  if (binary.empty()) return false;
  // The 16-byte "chromium-browser" matches a comm of "chromium-browse"; a name of 15 bytes or
  // fewer must match whole.
  if (comm == binary || (binary.size() > kCommBytes && comm == binary.substr(0, kCommBytes))) {
    return true;
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (exePath.ends_with(kDeleted)) exePath.remove_suffix(kDeleted.size());
  const size_t slash = exePath.rfind('/');
  return slash != std::string_view::npos && exePath.substr(slash + 1) == binary;
}

}  // namespace pavrel::audio
