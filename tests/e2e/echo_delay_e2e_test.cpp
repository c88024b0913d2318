// Mixed mode with a late room echo, as real output devices make it: a loopback from the
// speakers' monitor into the microphone sink delayed by 30, 250 and 450 ms and twice as loud
// as the far signal in the output. The canceller's delay stage must find the delay and bring
// the echo far below what the tool without a canceller writes, keeping the near voice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "capture_checks.h"
#include "sound_server.h"

namespace pavrel::e2e {
namespace {

constexpr int kRate = 16000;
constexpr double kVoice = 1000;
constexpr double kEchoGain = 0.67;  // x 3 in the mix: the echo twice the far signal

size_t at(double seconds) {
  return static_cast<size_t>(seconds * kRate);
}

struct Levels {
  double echoDbfs;   // median remainder while only the far end plays
  double voiceDbfs;  // the voice's tone in loud 50 ms windows of the remainder
};

// Waits for the tool's output to hold the whole run, then measures it.
std::optional<Levels> measure(RunningProgram& tool, size_t from, const Samples& far) {
  if (!tool.waitForOutputSize(from + bytesFor(3.5, kRate), kLineLimit)) return std::nullopt;
  const long lag = findLag(outputSamples(tool, from), far, at(1.0), at(0.5),
                           -static_cast<long>(at(0.5)), static_cast<long>(at(2.0)));
  const auto needed = static_cast<size_t>(std::max(0L, lag + static_cast<long>(at(14.2))));
  if (!tool.waitForOutputSize(from + 2 * needed, kLineLimit)) return std::nullopt;
  const Samples out = outputSamples(tool, from);
  Levels levels{};
  std::vector<double> echo;
  for (const auto& block : farRemainders(out, far, lag, 7.0, 10.3, kRate))
    echo.push_back(rmsDbfs(block));
  levels.echoDbfs = quantile(echo, 0.5);
  std::vector<double> voice;
  for (const auto& block : farRemainders(out, far, lag, 10.8, 13.8, kRate)) {
    for (size_t i = 0; i + at(0.05) <= block.size(); i += at(0.05)) {
      voice.push_back(toneDbfs(SampleView(block).subspan(i, at(0.05)), kVoice, kRate));
    }
  }
  levels.voiceDbfs = quantile(voice, 0.8);
  return levels;
}

class EchoDelayCapture : public SoundServerTest {
 protected:
  // One run captured by three tools: with the canceller, without it, and with speexdsp alone
  // (PAVREL_AEC_DELAY=0, the canceller before its delay stage: printed for comparison).
  void check(int delayMs) {
    std::string error;
    ASSERT_TRUE(server().addLoopback("speakers.monitor", "micsink", delayMs, kEchoGain, error))
        << error;
    auto withAec = server().startTool({{"PAVREL_CAPTURE_MODE", "mixed"}});
    auto withoutAec = server().startTool({{"PAVREL_CAPTURE_MODE", "mixed"}, {"PAVREL_AEC", "0"}});
    auto speexAlone =
        server().startTool({{"PAVREL_CAPTURE_MODE", "mixed"}, {"PAVREL_AEC_DELAY", "0"}});
    ASSERT_TRUE(withAec->waitForLine("PAVREL_READY", kStartLimit)) << withAec->errorText();
    ASSERT_TRUE(withoutAec->waitForLine("PAVREL_READY", kStartLimit)) << withoutAec->errorText();
    ASSERT_TRUE(speexAlone->waitForLine("PAVREL_READY", kStartLimit)) << speexAlone->errorText();

    // Speech-band noise on the speakers for 14 s (nothing near the voice's 1 kHz); the
    // voice, 1 kHz bursts switched every 200 ms, from 10.5 s on. The first 7 s are the
    // canceller's: finding the delay, confirming it, then converging (bench/echo-quality
    // times that; here three tools share two cores with the server and the players).
    const Samples far = bandNoise(kRate, 14.0, 0.05, 200, 3500, 850, 1150, 11);
    const Samples voice = delayed(bursts(kVoice, kRate, 3.4, 0.08, 0.2), kRate, 10.5);
    const size_t startWith = withAec->outputSize();
    const size_t startWithout = withoutAec->outputSize();
    const size_t startAlone = speexAlone->outputSize();
    auto farPlayer = server().play("speakers", far, kRate);
    auto voicePlayer = server().play("micsink", voice, kRate);
    ASSERT_TRUE(farPlayer->waitForExit(milliseconds(25000)));
    ASSERT_TRUE(voicePlayer->waitForExit(milliseconds(25000)));

    const auto on = measure(*withAec, startWith, far);
    const auto off = measure(*withoutAec, startWithout, far);
    const auto alone = measure(*speexAlone, startAlone, far);
    ASSERT_TRUE(on && off && alone) << "output too short";
    const auto line = withAec->waitForLineStartingWith("PAVREL_DEBUG: AEC echo delay ", kLineLimit);
    std::printf(
        "loopback %d ms: %s; echo %.1f dBFS with the canceller, %.1f without, %.1f with speexdsp "
        "alone; voice %.1f dBFS with, %.1f without, %.1f speexdsp alone\n",
        delayMs, line ? withAec->errorLines()[*line].c_str() : "no delay found", on->echoDbfs,
        off->echoDbfs, alone->echoDbfs, on->voiceDbfs, off->voiceDbfs, alone->voiceDbfs);
    EXPECT_TRUE(line) << withAec->errorText();
    EXPECT_GE(off->echoDbfs - on->echoDbfs, 10.0) << withAec->errorText();
    EXPECT_NEAR(on->voiceDbfs, off->voiceDbfs, 3.0);
  }
};

TEST_P(EchoDelayCapture, RemovesAnEcho30MsLate) {
  check(30);
}

TEST_P(EchoDelayCapture, RemovesAnEcho250MsLate) {
  check(250);
}

TEST_P(EchoDelayCapture, RemovesAnEcho450MsLate) {
  check(450);
}

PAVREL_ON_EVERY_SOUND_SERVER(EchoDelayCapture);

}  // namespace
}  // namespace pavrel::e2e
