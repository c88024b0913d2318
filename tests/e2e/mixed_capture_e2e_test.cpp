// Mixed mode against a private sound server: system audio plus a microphone that hears the
// speakers (a loopback from the speakers' monitor into the microphone sink) and a voice.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture_checks.h"
#include "sound_server.h"

namespace pavrel::e2e {
namespace {

constexpr int kRate = 16000;
constexpr double kVoice = 1000;

class MixedCapture : public SoundServerTest {};

// Where the far signal (what the speakers play) lies in one run's output, and what remains
// once the prompt copy of it is taken away.
struct EchoMeasurement {
  double farDbfs;       // the far signal as played
  double echoDbfs;      // what remains while only the far end plays
  double voiceOnDbfs;   // the voice's tone in the remainder, loud windows
  double voiceOffDbfs;  // and quiet windows
};

size_t at(double seconds) {
  return static_cast<size_t>(seconds * kRate);
}

// Where the far signal starts in the output of one run, in samples from `from`: PulseAudio's
// idle null sink feeds its monitor nothing, so the output may even begin with the far signal
// itself, a few ms of it lost while the server starts the stream, and the lag be negative
// (PipeWire's feeds zeros, and the lag is positive). Waits until the output holds the far
// signal up to `until` seconds.
std::optional<long> farLag(RunningProgram& tool, size_t from, const Samples& far, double until) {
  if (!tool.waitForOutputSize(from + bytesFor(3.5, kRate), kLineLimit)) return std::nullopt;
  const long lag = findLag(outputSamples(tool, from), far, at(1.0), at(0.5),
                           -static_cast<long>(at(0.5)), static_cast<long>(at(2.0)));
  // Room for the lag to grow on the way (see measure()).
  const auto needed = static_cast<size_t>(std::max(0L, lag + static_cast<long>(at(until + 0.2))));
  if (!tool.waitForOutputSize(from + 2 * needed, kLineLimit)) return std::nullopt;
  return lag;
}

// The output is far (gain 1) + 3 x the cleaned microphone. A short filter of the far signal
// at its lag, fitted by least squares, removes the far part however the resamplers shaped it;
// what remains while the voice is silent is the microphone's echo, which lags by the
// loopback's 80 ms and more, too far for the filter to absorb. The echo level is the median
// over the blocks: a moment's disturbance of the echo path makes the canceller re-adapt for a
// moment, which says nothing about how well it cancels.
EchoMeasurement measure(const Samples& out, const Samples& far, long lag, double farOnlyFrom,
                        double farOnlyTo, double voiceFrom, double voiceTo) {
  EchoMeasurement m{};
  m.farDbfs = rmsDbfs(SampleView(far).subspan(at(farOnlyFrom), at(farOnlyTo) - at(farOnlyFrom)));
  std::vector<double> echo;
  for (const auto& block : farRemainders(out, far, lag, farOnlyFrom, farOnlyTo, kRate)) {
    echo.push_back(rmsDbfs(block));
  }
  m.echoDbfs = quantile(echo, 0.5);
  // 50 ms windows: each is either inside a burst of the voice or inside a pause, mostly.
  std::vector<double> voice;
  for (const auto& block : farRemainders(out, far, lag, voiceFrom, voiceTo, kRate)) {
    for (size_t i = 0; i + at(0.05) <= block.size(); i += at(0.05)) {
      voice.push_back(toneDbfs(SampleView(block).subspan(i, at(0.05)), kVoice, kRate));
    }
  }
  m.voiceOffDbfs = quantile(voice, 0.2);
  m.voiceOnDbfs = quantile(voice, 0.8);
  return m;
}

// Two tools capture the same run, one with the canceller and one without, so the comparison
// holds whatever the server's timing did.
TEST_P(MixedCapture, RemovesTheEchoAndKeepsTheVoice) {
  std::string error;
  // The echo comes 80 ms after the sound is rendered. The system mix holds each player's sound
  // for 25 ms or so against jitter, so a much shorter echo path would reach the microphone
  // before the canceller's reference, which no loudspeaker does (its own output latency alone
  // is longer). PipeWire mixes the stereo monitor down into the mono sink keeping its power, so
  // its echo is 3 dB louder than PulseAudio's (which averages); the checks below are relative
  // to it.
  ASSERT_TRUE(server().addLoopback("speakers.monitor", "micsink", 80, 0.3, error)) << error;
  auto withAec = server().startTool({{"PAVREL_CAPTURE_MODE", "mixed"}});
  auto withoutAec = server().startTool({{"PAVREL_CAPTURE_MODE", "mixed"}, {"PAVREL_AEC", "0"}});
  ASSERT_TRUE(withAec->waitForLine("PAVREL_READY", kStartLimit)) << withAec->errorText();
  ASSERT_TRUE(withoutAec->waitForLine("PAVREL_READY", kStartLimit)) << withoutAec->errorText();
  EXPECT_TRUE(withAec->waitForLine("PAVREL_DEBUG: mixed AEC enabled=true tail=2048", kLineLimit));
  EXPECT_TRUE(
      withoutAec->waitForLine("PAVREL_DEBUG: mixed AEC enabled=false tail=2048", kLineLimit));

  // Speech-band noise on the speakers for 8 s (nothing near the voice's 1 kHz); the voice,
  // 1 kHz bursts switched every 200 ms, from 4 s on.
  const Samples far = bandNoise(kRate, 8.0, 0.05, 200, 3500, 850, 1150, 7);
  const Samples voice = delayed(bursts(kVoice, kRate, 3.6, 0.08, 0.2), kRate, 4.0);
  const size_t startWith = withAec->outputSize();
  const size_t startWithout = withoutAec->outputSize();
  auto farPlayer = server().play("speakers", far, kRate);
  auto voicePlayer = server().play("micsink", voice, kRate);
  ASSERT_TRUE(farPlayer->waitForExit(milliseconds(20000)));
  ASSERT_TRUE(voicePlayer->waitForExit(milliseconds(20000)));

  // Far only from 1.5 s (the canceller has had time to converge) to 3.8 s; the voice from
  // 4.3 s to 7.5 s, margins for the two players' start-up.
  const auto lagWith = farLag(*withAec, startWith, far, 7.6);
  const auto lagWithout = farLag(*withoutAec, startWithout, far, 7.6);
  ASSERT_TRUE(lagWith && lagWithout) << "output too short";
  const auto on = measure(outputSamples(*withAec, startWith), far, *lagWith, 1.5, 3.8, 4.3, 7.5);
  const auto off =
      measure(outputSamples(*withoutAec, startWithout), far, *lagWithout, 1.5, 3.8, 4.3, 7.5);
  std::printf(
      "far %.1f dBFS; echo %.1f dBFS with the canceller, %.1f without; voice "
      "%.1f / %.1f dBFS with, %.1f / %.1f without (loud / quiet windows)\n",
      on.farDbfs, on.echoDbfs, off.echoDbfs, on.voiceOnDbfs, on.voiceOffDbfs, off.voiceOnDbfs,
      off.voiceOffDbfs);

  // The echo path is really there: without the canceller the remainder is about as loud as
  // the far signal (3 x 0.3).
  EXPECT_GT(off.echoDbfs, off.farDbfs - 6.0);
  EXPECT_GE(off.echoDbfs - on.echoDbfs, 15.0);
  // The voice survives the canceller and its suppressor, and its bursts are still bursts.
  EXPECT_GT(on.voiceOnDbfs, off.voiceOnDbfs - 6.0);
  EXPECT_GT(on.voiceOnDbfs - on.voiceOffDbfs, 10.0);

  for (const auto* tool : {withAec.get(), withoutAec.get()}) {
    const auto progress = progressLines(tool->errorLines(), "mixed");
    ASSERT_GE(progress.size(), 4u) << tool->errorText();
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(progress[i].chunk, std::vector<long>({1, 2, 3, 100})[i]);
      EXPECT_EQ(progress[i].samples, 160);
    }
    EXPECT_EQ(countLines(tool->errorLines(), "PAVREL_READY"), 1);
  }
}

TEST_P(MixedCapture, CancellerSettingsFollowTheEnvironment) {
  struct Case {
    Environment env;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "PAVREL_DEBUG: mixed AEC enabled=true tail=2048"},
      {{{"PAVREL_AEC", "0"}}, "PAVREL_DEBUG: mixed AEC enabled=false tail=2048"},
      {{{"PAVREL_AEC", "false"}}, "PAVREL_DEBUG: mixed AEC enabled=true tail=2048"},
      {{{"PAVREL_AEC_TAIL", "4096"}}, "PAVREL_DEBUG: mixed AEC enabled=true tail=4096"},
      {{{"PAVREL_AEC_TAIL", "abc"}}, "PAVREL_DEBUG: mixed AEC enabled=true tail=2048"},
      {{{"PAVREL_AEC_TAIL", ""}}, "PAVREL_DEBUG: mixed AEC enabled=true tail=2048"},
      {{{"PAVREL_AEC", "0"}, {"PAVREL_AEC_TAIL", "+512"}},
       "PAVREL_DEBUG: mixed AEC enabled=false tail=512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Environment env = c.env;
    env["PAVREL_CAPTURE_MODE"] = "mixed";
    auto tool = server().startTool(env);
    const auto line = tool->waitForLineStartingWith("PAVREL_DEBUG: mixed AEC ", kStartLimit);
    ASSERT_TRUE(line) << tool->errorText();
    EXPECT_EQ(tool->errorLines()[*line], c.line);
  }
}

PAVREL_ON_EVERY_SOUND_SERVER(MixedCapture);

}  // namespace
}  // namespace pavrel::e2e
