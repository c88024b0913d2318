#pragma once

#include <string>
#include <string_view>

namespace pavrel::meeting {

// Percent-encodes one value of a URL query. Besides what a query forbids, "&", "=", "+" and
// "#" are encoded too, so that a standard query parser in the page (URLSearchParams) gives
// back exactly the value: left as they are, they would split it or turn into a space. Bytes
// are encoded one by one, so UTF-8 text comes back whole.
std::string percentEncodeQueryValue(std::string_view value);

// "?platform=…&locale=…&mode=…", each value percent-encoded.
std::string parameterText(std::string_view platform, std::string_view locale,
                          std::string_view mode);

// The script run at document start in the page's top frame: the parameter text as
// window.PavrelOverlayParams, and window.PavrelOverlay.confirm()/dismiss() posting to the
// message handler "overlay". The parameter text enters only as a JSON string literal, so no
// value can change what the script does.
std::string overlayScriptSource(std::string_view parameterText);

}  // namespace pavrel::meeting
