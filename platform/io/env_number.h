#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pavrel::io {

// The value of an environment variable, or nothing when it is not set (an empty value is a
// value).
std::optional<std::string> environmentValue(const char* name);

// The whole text as one double, read in the C locale whatever the user's locale: optional
// sign, decimal or hexadecimal digits, exponent, and the C library's spellings of infinity and
// NaN. Nothing for an empty text, a leading white-space character or anything left over.
std::optional<double> parseWholeDouble(std::string_view text);

// An optional "+" or "-" followed by one or more ASCII digits and nothing else, within the
// signed 64-bit range; nothing otherwise.
std::optional<int64_t> parseInt64(std::string_view text);

}  // namespace pavrel::io
