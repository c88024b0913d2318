#include "json_numbers.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>

namespace pavrel::overlay {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The length of the JSON number at the start of `text`, 0 when there is none.
size_t numberLength(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

bool overflowsDouble(std::string_view number) {
  // Without an exponent it takes 309 digits to pass the largest double (1.8e308).
  if (number.size() < 309 && number.find_first_of("eE") == std::string_view::npos) return false;
  // The C locale's decimal point whatever the process's locale is (GTK sets the user's).
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(number);
  return std::isinf(strtod_l(copy.c_str(), nullptr, c));
}

}  // namespace

std::optional<std::string> overflowingNumbersAsNull(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text before this is in `out` already
  bool found = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {  // a string: skip to its closing quote
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || isDigit(c)) {
      const size_t length = numberLength(text.substr(i));
      if (length > 0 && overflowsDouble(text.substr(i, length))) {
        out.append(text.substr(copied, i - copied)).append("null");
        copied = i + length;
        found = true;
      }
      i += std::max<size_t>(length, 1);
    } else {
      ++i;
    }
  }
  if (!found) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace pavrel::overlay
