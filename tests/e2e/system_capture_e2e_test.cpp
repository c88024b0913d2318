// System mode against a private sound server: what plays comes out of stdout as mono PCM at
// the output rate, and keeps coming when the server restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <thread>

#include "capture_checks.h"
#include "sound_server.h"

namespace pavrel::e2e {
namespace {

constexpr int kPlayRate = 16000;

class SystemCapture : public SoundServerTest {};

// The tool's output (16 kHz) lags behind its place in time over the last second as much as it
// did over the 800 ms before `from`, within 20 ms: no time was lost or added across `what`.
void expectTimeKeptSince(const RunningProgram& tool, Clock::time_point from, const char* what) {
  const auto arrivals = tool.outputArrivals();
  const auto now = Clock::now();
  const auto before =
      leastOutputLagMs(arrivals, tool.startedAt(), from - milliseconds(800), from, 16000);
  const auto after =
      leastOutputLagMs(arrivals, tool.startedAt(), now - milliseconds(1000), now, 16000);
  ASSERT_TRUE(before && after) << "too little output around " << what;
  EXPECT_NEAR(*after, *before, 20.0) << "ms of output lost (+) or added (-) across " << what << "\n"
                                     << tool.errorText();
}

TEST_P(SystemCapture, ToneComesOutAsMonoPcmAtTheOutputRate) {
  struct Case {
    std::optional<std::string> rateSetting;
    int rate;
  };
  for (const Case& c : {Case{std::nullopt, 16000}, Case{"48000", 48000}}) {
    SCOPED_TRACE(c.rate);
    auto tool = server().startTool({{"PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", c.rateSetting}});
    ASSERT_TRUE(tool->waitForLine("PAVREL_READY", kStartLimit)) << tool->errorText();
    const size_t start = tool->outputSize();
    const Samples played = sine(440, kPlayRate, 4.0, 0.5);
    auto player = server().play("speakers", played, kPlayRate);
    const Samples out = waitForSound(*tool, start, c.rate, 2.0, kLineLimit);
    ASSERT_FALSE(out.empty()) << "no tone in the output\n" << tool->errorText();
    ASSERT_TRUE(
        tool->waitForLineStartingWith("PAVREL_DEBUG: tap wrote pcm chunk #100 ", kLineLimit))
        << tool->errorText();

    // Well inside the tone, away from its fade-in through the resamplers.
    const SampleView heard = seconds(out, c.rate, 0.3, 2.0);
    EXPECT_NEAR(zeroCrossingFrequency(heard, c.rate), 440.0, 2.0);
    EXPECT_NEAR(rmsDbfs(heard), rmsDbfs(played), 1.0);
    // Every sample in order: no IO cycle dropped, repeated or cut. The mix may read the stream
    // up to 0.2 % faster or slower to hold its buffer in its band (the drift rule), which
    // bends the pitch without a break: each window's tone may be off by that much.
    EXPECT_LT(worstToneResidualDb(heard, 440.0, c.rate, c.rate / 20, kMixMaxCorrection), -40.0)
        << tool->errorText();

    const auto lines = tool->errorLines();
    EXPECT_EQ(countLines(lines, "PAVREL_DEBUG: tap input=48000.0Hz ch=2"), 1) << tool->errorText();
    EXPECT_EQ(countLines(lines, "PAVREL_READY"), 1) << tool->errorText();
    const auto progress = progressLines(lines, "tap");
    ASSERT_GE(progress.size(), 4u) << tool->errorText();
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(progress[i].chunk, std::vector<long>({1, 2, 3, 100})[i]) << tool->errorText();
      // One IO cycle of about 10 ms; never empty, never a backlog of seconds.
      EXPECT_GT(progress[i].samples, 0) << tool->errorText();
      EXPECT_LT(progress[i].samples, c.rate / 4) << tool->errorText();
    }
    for (const auto& line : progress) EXPECT_TRUE(line.chunk < 4 || line.chunk % 100 == 0);
  }
}

// The sound server restarts under a running capture (an update, a crash): capture picks up
// again on the new server by itself, in every mode, and the output keeps time meanwhile (the
// time the server was away is silence, not missing).
TEST_P(SystemCapture, ResumesWhenTheSoundServerRestarts) {
  struct Case {
    const char* mode;
    const char* sink;
  };
  for (const Case& c :
       {Case{"system", "speakers"}, Case{"microphone", "micsink"}, Case{"mixed", "micsink"}}) {
    SCOPED_TRACE(c.mode);
    // A restarting PipeWire names other default sources first (speakers.monitor) for a
    // moment: the microphone must end up on the one it settles on.
    auto tool = server().startTool({{"PAVREL_CAPTURE_MODE", c.mode}});
    ASSERT_TRUE(tool->waitForLine("PAVREL_READY", kStartLimit)) << tool->errorText();
    std::this_thread::sleep_for(milliseconds(1000));
    const auto restartedFrom = Clock::now();
    std::string error;
    ASSERT_TRUE(server().restart(error)) << error;

    const size_t from = tool->outputSize();
    auto player = server().play(c.sink, sine(440, kPlayRate, 8.0, 0.3), kPlayRate);
    const Samples out = waitForSound(*tool, from, 16000, 0.5, kLineLimit);
    ASSERT_FALSE(out.empty()) << "nothing heard after the restart\n" << tool->errorText();
    EXPECT_NEAR(zeroCrossingFrequency(seconds(out, 16000, 0.1, 0.5), 16000), 440.0, 3.0);
    EXPECT_FALSE(tool->waitForExit(milliseconds(0))) << tool->errorText();
    expectTimeKeptSince(*tool, restartedFrom, "the restart");
  }
}

// The whole server held up for 300 ms (every process of it stopped, as a machine that stalls
// holds it up; its devices' time goes on), in every mode: the output loses no time through it,
// and the sound goes on after it. (With the microphone's alignment, PulseAudio only:
// HeldUpServer.)
TEST_P(SystemCapture, KeepsTimeThroughAHeldUpServer) {
  auto speakers = server().play("speakers", sine(440, kPlayRate, 30.0, 0.3), kPlayRate);
  auto microphone = server().play("micsink", sine(660, kPlayRate, 30.0, 0.3), kPlayRate);
  for (const char* mode : {"system", "microphone", "mixed"}) {
    SCOPED_TRACE(mode);
    auto tool = server().startTool({{"PAVREL_CAPTURE_MODE", mode}});
    ASSERT_TRUE(tool->waitForLine("PAVREL_READY", kStartLimit)) << tool->errorText();
    std::this_thread::sleep_for(milliseconds(1500));
    const auto heldFrom = Clock::now();
    std::string error;
    ASSERT_TRUE(server().holdUp(milliseconds(300), error)) << error;
    std::this_thread::sleep_for(milliseconds(2000));

    expectTimeKeptSince(*tool, heldFrom, "the hold-up");
    const Samples out = outputSamples(*tool, tool->outputSize() - bytesFor(0.5, 16000));
    EXPECT_GT(rmsDbfs(out), rmsDbfs(sine(440, kPlayRate, 1.0, 0.3)) - 6) << tool->errorText();
    EXPECT_FALSE(tool->waitForExit(milliseconds(0))) << tool->errorText();
  }
}

// A host that stops reading closes its end of the pipe; the tool's next write ends it.
TEST_P(SystemCapture, EndsSoonAfterTheHostClosesStdout) {
  auto speakers = server().play("speakers", sine(440, kPlayRate, 20.0, 0.3), kPlayRate);
  auto microphone = server().play("micsink", sine(660, kPlayRate, 20.0, 0.3), kPlayRate);
  for (const char* mode : {"system", "microphone", "mixed"}) {
    SCOPED_TRACE(mode);
    auto tool = server().startTool({{"PAVREL_CAPTURE_MODE", mode}});
    ASSERT_TRUE(tool->waitForLine("PAVREL_READY", kStartLimit)) << tool->errorText();
    ASSERT_TRUE(tool->waitForOutputSize(tool->outputSize() + bytesFor(0.2, 16000), kLineLimit));
    tool->closeOutput();
    const auto closedAt = Clock::now();
    const auto exit = tool->waitForExit(milliseconds(5000));
    const auto took = Clock::now() - closedAt;
    if (!exit) {
      ADD_FAILURE() << "still running 5 s after stdout was closed";
      continue;
    }
    EXPECT_LE(took, milliseconds(1000));
    EXPECT_TRUE(exit->signal == SIGPIPE || exit->status)
        << "status " << exit->status.value_or(-1) << ", signal " << exit->signal.value_or(-1);
  }
}

PAVREL_ON_EVERY_SOUND_SERVER(SystemCapture);

}  // namespace
}  // namespace pavrel::e2e
