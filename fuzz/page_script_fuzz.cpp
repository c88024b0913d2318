// The meeting overlay's page parameters and script. Three values of any bytes are encoded as
// the page gets them and decoded as the page decodes them (URLSearchParams: split on "&", then
// on the first "=", "+" as a space, then percent-decoding), which must give back exactly the
// values, byte for byte. The script's literal, decoded as JSON (which is how JavaScript reads
// a string literal that JSON wrote), must be exactly the parameter text, and the rest of the
// script must be the fixed text whatever the values are.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "page_script.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value, before UTF-8 decoding: a
// "%" without two hex digits stays as it is.
std::string formDecode(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// What new URLSearchParams(text) holds, as bytes.
Pairs searchParams(std::string_view text) {
  if (!text.empty() && text.front() == '?') text.remove_prefix(1);
  Pairs pairs;
  while (!text.empty()) {
    const size_t end = text.find('&');
    const std::string_view sequence = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (sequence.empty()) continue;
    const size_t equals = sequence.find('=');
    const std::string_view name = sequence.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
    pairs.emplace_back(formDecode(name), formDecode(value));
  }
  return pairs;
}

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool isUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();  // the strict serialiser refuses anything else
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// The script split around its literal: the text before, the literal, the text after.
struct ScriptParts {
  std::string before;
  std::string literal;
  std::string after;
};

ScriptParts split(const std::string& script) {
  const std::string start = "window.PavrelOverlayParams = ";
  FUZZ_CHECK(script.rfind(start, 0) == 0);
  // A JSON string literal holds no raw line feed, so the first ";\n" ends it.
  const size_t end = script.find(";\n", start.size());
  FUZZ_CHECK(end != std::string::npos);
  return {start, script.substr(start.size(), end - start.size()), script.substr(end)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string platform = input.ConsumeRandomLengthString();
  const std::string locale = input.ConsumeRandomLengthString();
  const std::string mode = input.ConsumeRemainingBytesAsString();

  for (const std::string* value : {&platform, &locale, &mode}) {
    const std::string encoded = pavrel::meeting::percentEncodeQueryValue(*value);
    FUZZ_CHECK(encoded.find_first_of("&=+# ") == std::string::npos);
    FUZZ_CHECK(formDecode(encoded) == *value);
  }
  const std::string parameters = pavrel::meeting::parameterText(platform, locale, mode);
  FUZZ_CHECK(searchParams(parameters) ==
             (Pairs{{"platform", platform}, {"locale", locale}, {"mode", mode}}));

  const std::string script = pavrel::meeting::overlayScriptSource(parameters);
  FUZZ_CHECK(isAscii(script));
  const ScriptParts parts = split(script);
  FUZZ_CHECK(nlohmann::json::parse(parts.literal) == parameters);
  const ScriptParts fixed = split(pavrel::meeting::overlayScriptSource(""));
  FUZZ_CHECK(parts.before == fixed.before && parts.after == fixed.after);

  // The script builder is total for raw bytes too: its literal is still a JSON string, the
  // very text when that is UTF-8, and nothing after it changes.
  const std::string raw = platform + locale + mode;
  const ScriptParts rawParts = split(pavrel::meeting::overlayScriptSource(raw));
  FUZZ_CHECK(rawParts.after == fixed.after);
  const nlohmann::json decoded = nlohmann::json::parse(rawParts.literal, nullptr, false);
  FUZZ_CHECK(decoded.is_string());
  if (isUtf8(raw)) FUZZ_CHECK(decoded == raw);
  return 0;
}
