#include "protocol.h"

#include <unistd.h>

#include <cmath>

#include "io/stream_write.h"
#include "ui/screens.h"

namespace pavrel::overlay {

std::optional<Json> parseCommandLine(std::string_view line) {
  Json value = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;  // also a parse error ("discarded")
  return value;
}

std::optional<int64_t> integerField(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<int64_t>();
  if (found->is_number_unsigned()) {
    const auto value = found->get<uint64_t>();
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (found->is_number_float()) {
    const double value = found->get<double>();
    // 2^63 itself is out of range; -2^63 is in.
    if (!std::isfinite(value) || std::trunc(value) != value || value >= 9223372036854775808.0 ||
        value < -9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<int64_t>(value);
  }
  return std::nullopt;
}

std::optional<std::string> stringField(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> eventLine(const Json& event) {
  try {
    return event.dump() + "\n";
  } catch (const Json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

void emit(const Json& event) {
  if (const auto line = eventLine(event)) io::writeFully(STDOUT_FILENO, line->data(), line->size());
}

Json boundsEvent(std::string_view action, const ui::Rect& frame, double primaryTop) {
  const ui::Rect host = ui::hostRectFromGlobal(frame, primaryTop);
  return Json{{"action", action},
              {"x", ui::roundToInt64(host.x)},
              {"y", ui::roundToInt64(host.y)},
              {"width", ui::roundToInt64(host.width)},
              {"height", ui::roundToInt64(host.height)}};
}

}  // namespace pavrel::overlay
