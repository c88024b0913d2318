/*
 * Checks an echo canceller without audio hardware by feeding it signals whose right answer is
 * known. makeSignals builds a far tone, its delayed echo and a later talker; measureEchoRemoval
 * runs them through the given processor and compares energies, first where only echo is present,
 * then where the talker joins in. runEchoCancellerSelfTest does this with a real EchoCanceller,
 * reports the figures and returns the verdict of selfTestPasses.
 */
#include "aec_self_test.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "echo_canceller.h"
#include "io/stream_write.h"

namespace pavrel::system_audio {

namespace {

constexpr size_t kLength = 64000;                   // 4 s at 16 kHz
constexpr size_t kVoiceStart = 32000;               // the talker speaks in the last 2 s
constexpr size_t kErleStart = 16000;                // one second of adaptation first
constexpr size_t kEchoDelay = 64;                   // 4 ms
constexpr double kFarOmega = 1382.300767579509;     // 2π × 220 Hz
constexpr double kVoiceOmega = 4146.9023027385265;  // 2π × 660 Hz

int16_t clampTruncate(double value) {
  return static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
}

struct Signals {
  PcmChunk far, voice, near;
};

Signals makeSignals() {
  Signals s;
  s.far.resize(kLength);
  s.voice.resize(kLength);
  s.near.resize(kLength);
  for (size_t i = 0; i < kLength; ++i) {
    s.far[i] = static_cast<int16_t>(std::sin(static_cast<double>(i) * kFarOmega / 16000) * 8000);
  }
  for (size_t i = 0; i < kLength; ++i) {
    const double v =
        i < kVoiceStart ? 0.0 : std::sin(static_cast<double>(i) * kVoiceOmega / 16000) * 6000;
    // The guard also keeps i − 64 from wrapping below zero. The echo peaks at 4000 and the talker
    // at 6000, so their sum stays within 16 bits.
    const double e = i < kEchoDelay ? 0.0 : s.far[i - kEchoDelay] * 0.5;
    s.voice[i] = clampTruncate(v);
    s.near[i] = clampTruncate(v + e);
  }
  return s;
}

double energy(std::span<const int16_t> samples) {
  double sum = 0;
  for (int16_t sample : samples) sum += static_cast<double>(sample) * sample;
  return sum;
}

// Limits past the end are pulled back to it, which can leave an empty span; from must not exceed
// to, or the length would wrap.
std::span<const int16_t> range(const PcmChunk& samples, size_t from, size_t to) {
  from = std::min(from, samples.size());
  to = std::min(to, samples.size());
  return {samples.data() + from, to - from};
}

}  // namespace

std::optional<SelfTestMeasurement> measureEchoRemoval(const NearProcessor& process) {
  const Signals s = makeSignals();
  const PcmChunk out = process(s.far, s.near);
  if (out.size() != s.near.size()) return std::nullopt;
  SelfTestMeasurement m;
  const double nearEnergy = energy(range(s.near, kErleStart, kVoiceStart));
  const double outEnergy = energy(range(out, kErleStart, kVoiceStart));
  // The floor keeps the ratio finite when the output is silent.
  m.erle = 10 * std::log10(nearEnergy / std::max(outEnergy, 1.0));
  const double kept = energy(range(out, kVoiceStart, out.size()));
  // An empty talker range sums to 0, and the floor of 1 below applies.
  const double voice = energy(range(s.voice, kVoiceStart, s.voice.size()));
  m.voiceRatio = kept / std::max(voice, 1.0);
  return m;
}

bool selfTestPasses(const SelfTestMeasurement& m) {
  // Neither figure is enough alone: silent output scores about 111 dB but a ratio of 0, while the
  // near signal passed through unchanged has a ratio of about 1.44 at 0 dB.
  return m.erle > 15.0 && m.voiceRatio > 0.3 && m.voiceRatio < 3.0;
}

std::string selfTestMeasurementLine(const SelfTestMeasurement& m) {
  char line[128];
  std::snprintf(line, sizeof line, "AEC_SELFTEST: ERLE=%.1fdB voiceRatio=%.2f", m.erle,
                m.voiceRatio);
  return line;
}

bool runEchoCancellerSelfTest() {
  EchoCanceller canceller(16000, 2048, true);
  const auto measured =
      measureEchoRemoval([&](std::span<const int16_t> far, std::span<const int16_t> near) {
        return canceller.processSync(far, near);
      });
  if (!measured) return false;
  io::writeStderrLine(selfTestMeasurementLine(*measured));
  return selfTestPasses(*measured);
}

}  // namespace pavrel::system_audio
