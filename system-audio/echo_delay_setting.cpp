/*
 * Turns an optional text into a delay mode with a length in milliseconds, and a setting back into
 * a short label, falling back to automatic measurement for text it cannot use.
 */
#include "echo_delay_setting.h"

#include "io/env_number.h"

namespace pavrel::system_audio {

namespace {

constexpr int64_t kLongestMs = 1000;

}  // namespace

EchoDelaySetting parseEchoDelaySetting(const std::optional<std::string>& text) {
  if (!text || *text == "auto") return {};
  const auto ms = io::parseInt64(*text);
  if (!ms || *ms < 0 || *ms > kLongestMs) return {};
  // Zero is picked out before the Fixed return, so a Fixed setting made here holds 1 to 1000.
  if (*ms == 0) return {EchoDelaySetting::Mode::Off, 0};
  return {EchoDelaySetting::Mode::Fixed, *ms};
}

EchoDelaySetting echoDelaySettingFromEnvironment() {
  return parseEchoDelaySetting(io::environmentValue("PAVREL_AEC_DELAY"));
}

std::string describe(const EchoDelaySetting& setting) {
  switch (setting.mode) {
    case EchoDelaySetting::Mode::Off:
      return "off";
    case EchoDelaySetting::Mode::Fixed:
      return std::to_string(setting.milliseconds) + "ms";
    case EchoDelaySetting::Mode::Auto:
      break;
  }
  return "auto";
}

}  // namespace pavrel::system_audio
