#include "io/number_format.h"

#include <charconv>
#include <cmath>

namespace pavrel::io {

std::string formatShortestDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // 64 bytes always hold the shortest form of a double, so to_chars cannot fail here.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace pavrel::io
