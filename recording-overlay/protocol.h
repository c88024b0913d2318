#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ui/geometry.h"

namespace pavrel::overlay {

using Json = nlohmann::json;

// A command line as an object: nothing when it is not JSON or not a JSON object. The line
// comes without its terminator; bytes that are not UTF-8 are read as U+FFFD first. A number
// too large for a double (1e400) reads as null rather than failing the line.
std::optional<Json> parseCommandLine(std::string_view line);

// The text with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD, as standard
// text decoders read it.
std::string repairedUtf8(std::string_view bytes);

// An integer field: a JSON number with a whole value in the int64 range (5 and 5.0; not 5.5,
// "5" or true). Anything else, or no such key, is nothing.
std::optional<int64_t> integerField(const Json& object, std::string_view key);
// A string field: a JSON string; anything else is nothing.
std::optional<std::string> stringField(const Json& object, std::string_view key);

// The event as one compact JSON text plus a line feed; nothing when it cannot be serialised.
std::optional<std::string> eventLine(const Json& event);
// Writes one event line to standard output in one write, unbuffered, so the host sees it at
// once. An event that cannot be serialised is not written.
void emit(const Json& event);

// A bounds report ("bounds" or "moved") for a panel frame in global coordinates: its top-left
// corner in host coordinates and its size, each rounded half away from zero.
Json boundsEvent(std::string_view action, const ui::Rect& frame, double primaryTop);

}  // namespace pavrel::overlay
