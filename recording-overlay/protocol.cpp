#include "protocol.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "io/stream_write.h"
#include "json_numbers.h"
#include "ui/screens.h"

namespace pavrel::overlay {

std::string repairedUtf8(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text += bytes[i++];
      continue;
    }
    // Length of the sequence and the range of its second byte, which rules out overlong
    // forms, surrogates and values beyond U+10FFFF.
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    size_t valid = length == 0 ? 0 : 1;  // bytes of the sequence that fit so far
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + valid]);
      const bool fits = valid == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
      if (!fits) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text += kReplacement;
      i += std::max<size_t>(valid, 1);
    }
  }
  return text;
}

std::optional<Json> parseCommandLine(std::string_view line) {
  const std::string text = repairedUtf8(line);
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // The parser refuses a whole text for one number beyond a double (1e400); such a number
    // is no usable value, so it costs only its field.
    if (const auto mended = overflowingNumbersAsNull(text)) {
      value = Json::parse(mended->begin(), mended->end(), nullptr, /*allow_exceptions=*/false);
    }
  }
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
  const auto line = eventLine(event);
  if (line) io::writeToHost(STDOUT_FILENO, line->data(), line->size());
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
