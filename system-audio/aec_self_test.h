#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "pcm_stream.h"

namespace pavrel::system_audio {

// What processes the near signal against the far one; the echo canceller in the real test.
using NearProcessor =
    std::function<PcmChunk(std::span<const int16_t> far, std::span<const int16_t> near)>;

struct SelfTestMeasurement {
  double erle = 0;        // dB of echo removed over the echo-only second
  double voiceRatio = 0;  // talker energy kept over the last two seconds
};

// Measures `process` on the synthetic test signals; nothing when its output is not as long as
// the near signal.
std::optional<SelfTestMeasurement> measureEchoRemoval(const NearProcessor& process);

// The verdict: more than 15 dB removed and the talker kept within (0.3, 3.0), all strict.
bool selfTestPasses(const SelfTestMeasurement& m);

// "AEC_SELFTEST: ERLE=<%.1f>dB voiceRatio=<%.2f>"
std::string selfTestMeasurementLine(const SelfTestMeasurement& m);

// Runs a fresh 16 kHz canceller (tail 2048) over a 220 Hz echo and a 660 Hz talker, writes the
// measurement line on standard error and returns the verdict. Needs no audio device.
bool runEchoCancellerSelfTest();

}  // namespace pavrel::system_audio
