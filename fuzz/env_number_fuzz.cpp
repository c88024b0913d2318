// The environment number parsers: any text, as an environment variable may hold it. The
// integer parser is checked against a plain digit-by-digit reading, and the double parser
// against it (every int64 reads as the double nearest to it); the detector's interval always
// lands within its bounds.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "io/env_number.h"
#include "snapshot.h"

namespace {

// An optional sign and digits only, within the int64 range.
std::optional<int64_t> plainInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  __int128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > (__int128{1} << 63)) return std::nullopt;  // past the range, whatever follows
  }
  if (negative) value = -value;
  if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto integer = pavrel::io::parseInt64(text);
  FUZZ_CHECK(integer == plainInt64(text));

  const auto real = pavrel::io::parseWholeDouble(text);
  // A NUL ends the C string strtod sees, so the whole text is never read.
  if (text.find('\0') != std::string_view::npos) FUZZ_CHECK(!real);
  if (integer) FUZZ_CHECK(real && *real == static_cast<double>(*integer));

  const double interval = pavrel::meeting_detect::intervalSeconds(std::string(text));
  FUZZ_CHECK(interval >= pavrel::meeting_detect::kMinIntervalSeconds &&
             interval <= pavrel::meeting_detect::kMaxIntervalSeconds);
  if (real && std::isfinite(*real) && *real / 1000 > pavrel::meeting_detect::kMinIntervalSeconds &&
      *real / 1000 < pavrel::meeting_detect::kMaxIntervalSeconds) {
    FUZZ_CHECK(interval == *real / 1000);
  }
  return 0;
}
