// Microphone mode against a private sound server: the default source comes out of stdout,
// and a change of the default source restarts capture on the new one.
#include <gtest/gtest.h>

#include "capture_checks.h"
#include "sound_server.h"

namespace pavrel::e2e {
namespace {

constexpr int kRate = 16000;
// The two tones are far enough apart for a level check at one frequency to show that the other
// source is absent.
constexpr double kFirstMic = 660;
constexpr double kSecondMic = 880;

class MicrophoneCapture : public SoundServerTest {};

// Each "microphone" hears a tone of its own frequency, so the output tells which one is
// captured.
TEST_P(MicrophoneCapture, CapturesTheDefaultSourceAndFollowsItsChange) {
  // Both players must keep sounding until the last check, so their handles stay in scope and the
  // tones last 20 s.
  auto first = server().play("micsink", sine(kFirstMic, kRate, 20.0, 0.3), kRate);
  auto second = server().play("micsink2", sine(kSecondMic, kRate, 20.0, 0.3), kRate);
  // Both tones have amplitude 0.3, so this one level serves for the capture before the change and
  // the one after it.
  const double played = rmsDbfs(sine(kFirstMic, kRate, 1.0, 0.3));

  auto tool = server().startTool({{"PAVREL_CAPTURE_MODE", "microphone"}});
  const auto ready = tool->waitForLine("PAVREL_READY", kStartLimit);
  ASSERT_TRUE(ready) << tool->errorText();
  {
    const Samples out = waitForSound(*tool, 0, kRate, 1.5, kLineLimit);
    ASSERT_FALSE(out.empty()) << "no tone in the output\n" << tool->errorText();
    // The first half second is left out, so the start of the tone does not count in the
    // measurements.
    const SampleView heard = seconds(out, kRate, 0.5, 1.5);
    EXPECT_NEAR(zeroCrossingFrequency(heard, kRate), kFirstMic, 2.0);
    EXPECT_NEAR(rmsDbfs(heard), played, 1.0);
    // Blocks of kRate / 20 = 800 samples, or 50 ms, hold 33 whole periods of 660 Hz and 44 of 880
    // Hz. Judging the worst block exposes a short gap or click that an average would hide.
    EXPECT_LT(worstToneResidualDb(heard, kFirstMic, kRate, kRate / 20), -40.0);
    EXPECT_LT(toneDbfs(heard, kSecondMic, kRate), -50.0);
  }
  {
    const auto lines = tool->errorLines();
    const auto input =
        std::find(lines.begin(), lines.end(), "PAVREL_DEBUG: microphone input=48000.0Hz ch=1");
    ASSERT_NE(input, lines.end()) << tool->errorText();
    // waitForLine() gives the index of the line it found, so positions in the error output can be
    // compared to check the order of events.
    EXPECT_LT(input - lines.begin(), static_cast<long>(*ready)) << "input line after the marker";
    const auto progress = progressLines(lines, "mic");
    ASSERT_GE(progress.size(), 3u) << tool->errorText();
    for (long n = 1; n <= 3; ++n) {
      EXPECT_EQ(progress[n - 1].chunk, n);
      EXPECT_GT(progress[n - 1].samples, 0);
    }
  }

  ASSERT_TRUE(server().pactl({"set-default-source", "micsink2.monitor"}).succeeded());
  const auto changed =
      tool->waitForLine("PAVREL_DEBUG: microphone engine changed, restarting", kLineLimit);
  ASSERT_TRUE(changed) << tool->errorText();
  const auto restarted =
      tool->waitForLine("PAVREL_DEBUG: microphone restarted (attempt 1)", kLineLimit);
  ASSERT_TRUE(restarted) << tool->errorText();
  // Taken only after the restart is reported, so that output captured earlier, with the first tone
  // in it, stays out of the second measurement.
  const size_t start = tool->outputSize();
  EXPECT_LT(*changed, *restarted);
  const auto lines = tool->errorLines();
  // The search covers only the lines between the change and the restart, since the first start
  // logged the same text. When nothing is found, std::find returns the end of that range, which is
  // what the check below compares with.
  const auto restartInput = std::find(lines.begin() + static_cast<long>(*changed),
                                      lines.begin() + static_cast<long>(*restarted),
                                      "PAVREL_DEBUG: microphone input=48000.0Hz ch=1");
  EXPECT_NE(restartInput, lines.begin() + static_cast<long>(*restarted))
      << "no input line for the restarted engine\n"
      << tool->errorText();

  ASSERT_TRUE(tool->waitForOutputSize(start + bytesFor(1.5, kRate), kLineLimit));
  const Samples out = outputSamples(*tool, start);
  const SampleView heard = seconds(out, kRate, 0.5, 1.5);
  EXPECT_NEAR(zeroCrossingFrequency(heard, kRate), kSecondMic, 2.0);
  EXPECT_NEAR(rmsDbfs(heard), played, 1.0);
  EXPECT_LT(worstToneResidualDb(heard, kSecondMic, kRate, kRate / 20), -40.0);
  EXPECT_LT(toneDbfs(heard, kFirstMic, kRate), -50.0);

  // The restart has to succeed at the first try without any of these lines being logged.
  for (const auto& line : tool->errorLines()) {
    EXPECT_FALSE(line.starts_with("PAVREL_DEBUG: microphone restart attempt ")) << line;
  }
  // Restarting the engine must not announce readiness a second time.
  EXPECT_EQ(countLines(tool->errorLines(), "PAVREL_READY"), 1);
}

PAVREL_ON_EVERY_SOUND_SERVER(MicrophoneCapture);

}  // namespace
}  // namespace pavrel::e2e
