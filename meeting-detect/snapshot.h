#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/audio_object_model.h"

namespace pavrel::meeting_detect {

constexpr double kDefaultIntervalMs = 3000;
constexpr double kMinIntervalSeconds = 0.5;
// A detector that sleeps longer than this tells the host nothing useful; larger values
// (infinity included) are lowered to it.
constexpr double kMaxIntervalSeconds = 3600;

// The pause between snapshots for PAVREL_DETECT_INTERVAL_MS: the whole text as one C-locale
// floating-point literal in milliseconds (else 3000), in seconds, from 0.5 to 3600.
double intervalSeconds(const std::optional<std::string>& text);

// Milliseconds since 1970 for a wall-clock reading in seconds, truncated toward zero.
int64_t epochMilliseconds(double secondsSince1970);

// One snapshot: every process with input or output running, in list order, then "t" read
// from `now` (seconds since 1970), then whether the default input runs.
nlohmann::json takeSnapshot(audio::AudioObjectModel& model, const std::function<double()>& now);

// Takes a snapshot and writes it to standard output as one compact JSON line in one write.
void emitSnapshot(audio::AudioObjectModel& model);

}  // namespace pavrel::meeting_detect
