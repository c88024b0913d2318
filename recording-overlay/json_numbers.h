#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pavrel::overlay {

// The JSON text with every number too large for a double (1e400, a 400-digit integer)
// replaced by null, as JavaScript's JSON.stringify writes an infinity; nothing when it holds
// no such number. A JSON parser refuses the whole text for one of them; this way such a
// number costs only the field it is in. Text that is not JSON stays not JSON.
std::optional<std::string> overflowingNumbersAsNull(std::string_view text);

}  // namespace pavrel::overlay
