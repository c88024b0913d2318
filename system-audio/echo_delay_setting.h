#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pavrel::system_audio {

// What PAVREL_AEC_DELAY asks of the echo canceller's delay stage.
struct EchoDelaySetting {
  enum class Mode { Off, Auto, Fixed };
  Mode mode = Mode::Auto;
  int64_t milliseconds = 0;  // the echo delay, for Fixed

  bool operator==(const EchoDelaySetting&) const = default;
};

// "auto" (exactly) or unset: Auto. A whole number of milliseconds as parseInt64 reads it
// ("250", "+250"): 0 is Off, 1..1000 is Fixed. Anything else (empty, "AUTO", "250ms", " 250",
// "-5", "1001") is ignored like a bad PAVREL_AEC_TAIL: the default, Auto.
EchoDelaySetting parseEchoDelaySetting(const std::optional<std::string>& text);

// PAVREL_AEC_DELAY, parsed.
EchoDelaySetting echoDelaySettingFromEnvironment();

// "auto", "off" or "<n>ms", for the debug line.
std::string describe(const EchoDelaySetting& setting);

}  // namespace pavrel::system_audio
