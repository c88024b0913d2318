/*
 * Builds the JSON snapshot of audio use and writes it out, and works out the pause between
 * snapshots. takeSnapshot gathers everything through the probe functions and gets its clock as a
 * parameter, so its result depends only on the model and that clock; emitSnapshot supplies the
 * system clock and does the output. Failed probes never stop a snapshot: they show up as false or
 * as a missing key.
 */
#include "snapshot.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

#include "audio_process_probe.h"
#include "io/env_number.h"
#include "io/stream_write.h"

namespace pavrel::meeting_detect {

double intervalSeconds(const std::optional<std::string>& text) {
  // Unset text takes the same path as "3000"; text that does not parse, such as "abc", falls back
  // to the same 3000 ms.
  const double ms = io::parseWholeDouble(text.value_or("3000")).value_or(kDefaultIntervalMs);
  const double seconds = ms / 1000;
  if (!(seconds > kMinIntervalSeconds)) return kMinIntervalSeconds;  // NaN included
  return std::min(seconds, kMaxIntervalSeconds);
}

int64_t epochMilliseconds(double secondsSince1970) {
  return static_cast<int64_t>(secondsSince1970 * 1000);
}

nlohmann::json takeSnapshot(audio::AudioObjectModel& model, const std::function<double()>& now) {
  nlohmann::json audio = nlohmann::json::array();
  for (const audio::AudioObjectID object : processObjectList(model)) {
    const bool input = boolProperty(model, object, audio::kAudioProcessPropertyIsRunningInput);
    const bool output = boolProperty(model, object, audio::kAudioProcessPropertyIsRunningOutput);
    // Idle processes are left out before their pid and bundle are queried. Unfilled list entries
    // also end here when both their flag queries fail.
    if (!input && !output) continue;
    nlohmann::json entry = {{"input", input}, {"output", output}};
    // An unknown pid or bundle leaves its key out instead of writing null.
    if (const auto pid = pidProperty(model, object)) entry["pid"] = static_cast<int64_t>(*pid);
    if (const auto bundle = bundleProperty(model, object)) entry["bundle"] = *bundle;
    audio.push_back(std::move(entry));
  }
  const int64_t t = epochMilliseconds(now());
  const bool defaultInputRunning = defaultInputRunningSomewhere(model);
  return {{"t", t}, {"defaultInputRunning", defaultInputRunning}, {"audio", std::move(audio)}};
}

void emitSnapshot(audio::AudioObjectModel& model) {
  const auto snapshot = takeSnapshot(model, [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
  });
  std::string line;
  try {
    // A bundle that is not UTF-8 cannot be serialised; that snapshot is dropped.
    line = snapshot.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    return;
  }
  io::writeFully(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace pavrel::meeting_detect
