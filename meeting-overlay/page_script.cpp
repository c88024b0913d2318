#include "page_script.h"

#include <nlohmann/json.hpp>

namespace pavrel::meeting {
namespace {

// What stays as it is: the unreserved characters and those sub-delimiters, ":", "@", "/" and
// "?" that a query value may hold without changing how it is split or decoded.
bool keptInQueryValue(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case ';':
    case ':':
    case '@':
    case '/':
    case '?':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string percentEncodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInQueryValue(c)) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return encoded;
}

std::string parameterText(std::string_view platform, std::string_view locale,
                          std::string_view mode) {
  return "?platform=" + percentEncodeQueryValue(platform) +
         "&locale=" + percentEncodeQueryValue(locale) + "&mode=" + percentEncodeQueryValue(mode);
}

std::string overlayScriptSource(std::string_view parameterText) {
  // The text is plain ASCII once encoded; replacing rather than throwing keeps this total even
  // for a caller that passes raw bytes.
  const std::string literal = nlohmann::json(std::string(parameterText))
                                  .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return "window.PavrelOverlayParams = " + literal +
         ";\n"
         "window.PavrelOverlay = {\n"
         "  confirm: function () { window.webkit.messageHandlers.overlay.postMessage('confirm'); "
         "},\n"
         "  dismiss: function () { window.webkit.messageHandlers.overlay.postMessage('dismiss'); "
         "}\n"
         "};";
}

}  // namespace pavrel::meeting
