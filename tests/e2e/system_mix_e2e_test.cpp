// System mode hears every application on every output device, each once, and delivers time:
// silence comes out as zeros, sinks come and go without a gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "capture_checks.h"
#include "sound_server.h"

namespace pavrel::e2e {
namespace {

constexpr int kRate = 16000;
constexpr double kAmplitude = 0.3;

class SystemMixCapture : public SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    if (HasFatalFailure()) return;
    tool_ = server().startTool();
    ASSERT_TRUE(tool_->waitForLine("PAVREL_READY", kStartLimit)) << tool_->errorText();
  }

  RunningProgram& tool() { return *tool_; }

  // Loads a module; returns its index, or "" with a test failure.
  std::string load(const std::vector<std::string>& args) {
    std::vector<std::string> command{"load-module"};
    command.insert(command.end(), args.begin(), args.end());
    const auto loaded = server().pactl(command);
    EXPECT_TRUE(loaded.succeeded()) << loaded.err;
    return loaded.out.substr(0, loaded.out.find('\n'));
  }

  std::unique_ptr<RunningProgram> playTone(const std::string& sink, double frequency,
                                           double seconds) {
    return server().play(sink, sine(frequency, kRate, seconds, kAmplitude), kRate);
  }

  // The next `seconds` of output, from now on.
  Samples nextOutput(double seconds) {
    const size_t from = tool_->outputSize();
    EXPECT_TRUE(tool_->waitForOutputSize(from + bytesFor(seconds, kRate), kLineLimit));
    return outputSamples(*tool_, from);
  }

  // Waits until 50 ms of output hold every one of `frequencies` near the level played. A
  // PulseAudio null sink that has just been created renders up to two seconds of silence ahead
  // before it takes anyone's request for short steps, so a player's sound may take that long.
  bool waitForTones(const std::vector<double>& frequencies) {
    const size_t from = tool_->outputSize();
    const size_t window = kRate / 20;
    size_t scanned = 0;
    return tool_->waitForOutput(
        [&](std::string_view bytes) {
          const Samples now = samplesFromBytes(bytes.substr(std::min(from, bytes.size())));
          for (; scanned + window <= now.size(); scanned += window) {
            const SampleView view = SampleView(now).subspan(scanned, window);
            if (std::all_of(frequencies.begin(), frequencies.end(), [&](double frequency) {
                  return toneDbfs(view, frequency, kRate, kMixMaxCorrection) > level() - 3;
                })) {
              return true;
            }
          }
          return false;
        },
        milliseconds(5000));
  }

  void expectNoFailureLines() {
    for (const auto& line : tool_->errorLines()) {
      EXPECT_EQ(line.find("failed"), std::string::npos) << line;
      EXPECT_EQ(line.find("falling back"), std::string::npos) << line;
    }
  }

  static double level() { return rmsDbfs(sine(440, kRate, 1.0, kAmplitude)); }

 private:
  std::unique_ptr<RunningProgram> tool_;
};

// A tone of its own frequency on each device tells which ones are heard: all of them, at the
// level they play, whichever sink is the default, before and after it changes.
TEST_P(SystemMixCapture, HearsEveryApplicationOnEveryDeviceWhateverTheDefault) {
  auto speakers = playTone("speakers", 660, 10.0);
  auto headphones = playTone("headphones", 440, 10.0);
  ASSERT_TRUE(waitForTones({440, 660})) << tool().errorText();
  {
    const Samples out = nextOutput(0.5);
    EXPECT_NEAR(toneDbfs(out, 660, kRate, kMixMaxCorrection), level(), 1.0);
    EXPECT_NEAR(toneDbfs(out, 440, kRate, kMixMaxCorrection), level(), 1.0);
  }

  ASSERT_TRUE(server().pactl({"set-default-sink", "headphones"}).succeeded());
  // The player that went to the speakers while they were the default moves to the new default
  // (both servers move it, though it named them): its monitor follows it there after a
  // moment's silence. Measured once it has moved, or that silence may fall in what is measured.
  ASSERT_TRUE(server().waitUntilNoPlayerOn("speakers", kLineLimit))
      << server().pactl({"list", "sink-inputs"}).out;
  auto later = playTone("speakers", 550, 10.0);
  ASSERT_TRUE(waitForTones({440, 550, 660})) << tool().errorText();
  const Samples out = nextOutput(0.5);
  for (const double frequency : {440.0, 550.0, 660.0}) {
    EXPECT_NEAR(toneDbfs(out, frequency, kRate, kMixMaxCorrection), level(), 1.0)
        << frequency << " Hz\n"
        << tool().errorText();
  }
  expectNoFailureLines();
}

// What a virtual sink passes on to its master, or a combine sink to both of its sinks, is the
// same sound again: it is heard once, at the level it plays.
TEST_P(SystemMixCapture, SoundPassedOnByVirtualSinksIsHeardOnce) {
  load({"module-remap-sink", "sink_name=remapped", "master=speakers"});
  load({"module-combine-sink", "sink_name=combined", "slaves=speakers,headphones"});
  for (const char* sink : {"remapped", "combined", "speakers"}) {
    SCOPED_TRACE(sink);
    auto player = playTone(sink, 440, 3.0);
    const Samples out = waitForSound(tool(), tool().outputSize(), kRate, 1.5, kLineLimit);
    ASSERT_FALSE(out.empty()) << tool().errorText();
    // The mix may read the stream up to 0.2 % fast or slow while it settles its buffer.
    EXPECT_NEAR(toneDbfs(seconds(out, kRate, 0.2, 1.2), 440, kRate, kMixMaxCorrection), level(),
                1.0);
    ASSERT_TRUE(player->waitForExit(milliseconds(10000)));
  }
  expectNoFailureLines();
}

// Nothing plays: the output is zeros, as many as the time that passed.
TEST_P(SystemMixCapture, SilenceComesOutAsZerosAsLongAsItLasts) {
  const size_t from = tool().outputSize();
  const auto startedAt = Clock::now();
  std::this_thread::sleep_for(milliseconds(4000));
  const size_t to = tool().outputSize();
  const double elapsed = std::chrono::duration<double>(Clock::now() - startedAt).count();
  const Samples out = samplesFromBytes(tool().output().substr(from, to - from));
  EXPECT_NEAR(static_cast<double>(out.size()) / kRate, elapsed, 0.2);
  EXPECT_EQ(peakDbfs(out), -200.0);
}

// A headset plugged in and pulled out while a call plays on the speakers: within a second it is
// part of the mix, so a player that starts then is heard at once, and the call goes on without a
// gap or a failure line.
TEST_P(SystemMixCapture, ASinkThatComesAndGoesIsFollowedWithoutAGap) {
  auto call = playTone("speakers", 440, 12.0);
  ASSERT_FALSE(waitForSound(tool(), tool().outputSize(), kRate, 0.5, kLineLimit).empty());
  const size_t from = tool().outputSize();

  const std::string module =
      load({"module-null-sink", "sink_name=headset", "rate=44100", "channels=2"});
  // A new null sink renders two seconds of silence ahead before it serves anyone's request for
  // short steps (a real device takes back what it has not played); wait for that, so that what
  // is measured is how soon the capture hears the headset's player.
  std::this_thread::sleep_for(milliseconds(2500));
  const auto playedAt = Clock::now();
  auto headset = playTone("headset", 660, 8.0);
  ASSERT_TRUE(waitForTones({660})) << tool().errorText();
  EXPECT_LE(Clock::now() - playedAt, milliseconds(500));

  nextOutput(1.0);
  ASSERT_TRUE(server().pactl({"unload-module", module}).succeeded());
  nextOutput(1.5);

  // The call, 50 ms at a time, from the headset's arrival to after it went.
  const Samples out = outputSamples(tool(), from);
  const size_t window = kRate / 20;
  for (size_t at = 0; at + window <= out.size(); at += window) {
    EXPECT_NEAR(toneDbfs(SampleView(out).subspan(at, window), 440, kRate), level(), 1.5)
        << "at " << static_cast<double>(at) / kRate << " s";
  }
  expectNoFailureLines();
}

// The whole tool held up for half a second (a machine under load, a debugger, a suspended
// virtual machine) while a tone plays: the server kept the tone meanwhile, so the clock, when it
// catches up, waits for it instead of rendering silence, and the output goes on without a
// break, as long as the time that passed.
TEST_P(SystemMixCapture, AHoldUpOfTheWholeToolLeavesNoBreak) {
  auto call = playTone("speakers", 440, 8.0);
  ASSERT_FALSE(waitForSound(tool(), tool().outputSize(), kRate, 0.5, kLineLimit).empty());
  const size_t from = tool().outputSize();
  const auto startedAt = Clock::now();
  std::this_thread::sleep_for(milliseconds(1000));
  tool().sendSignal(SIGSTOP);
  std::this_thread::sleep_for(milliseconds(500));
  tool().sendSignal(SIGCONT);
  std::this_thread::sleep_for(milliseconds(2000));
  const Samples out = outputSamples(tool(), from);
  const double elapsed = std::chrono::duration<double>(Clock::now() - startedAt).count();

  EXPECT_NEAR(static_cast<double>(out.size()) / kRate, elapsed, 0.2);
  EXPECT_LT(worstToneResidualDb(out, 440.0, kRate, kRate / 20, kMixMaxCorrection), -40.0)
      << tool().errorText();
  expectNoFailureLines();
}

// How many milliseconds of `samples` carry a loud tone (a millisecond's RMS within 10 dB of
// the pausing player's) once it first paused: the first moments of a new player may be missed
// before its monitor opens (see the README), and are not what is measured.
double toneMillisecondsAfterAPause(const Samples& samples) {
  constexpr size_t kWindow = kRate / 1000;
  const double loud = rmsDbfs(sine(440, kRate, 1.0, 16000.0 / 32768)) - 10;
  bool heard = false, paused = false;
  double count = 0;
  for (size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    const bool tone = rmsDbfs(SampleView(samples).subspan(at, kWindow)) > loud;
    heard = heard || tone;
    paused = paused || (heard && !tone);
    count += paused && tone;
  }
  return count;
}

// A player that pauses now and then (a media player, a browser tab) is heard whole each time it
// plays on: every millisecond of its tone the server played, as parec on the sink's monitor
// heard it. Before, on PipeWire, which delivers 20-30 ms at a time, 45 ms of it were lost over
// its four pauses.
TEST_P(SystemMixCapture, APlayerThatPausesNowAndThenIsHeardWhole) {
  RunningProgram reference({{"parec", "--raw", "--format=s16le", "--rate=" + std::to_string(kRate),
                             "--channels=1", "--latency-msec=10", "--device=speakers.monitor"},
                            server().clientEnvironment(),
                            "/dev/null"});
  ASSERT_TRUE(reference.waitForOutputSize(bytesFor(0.1, kRate), kStartLimit))
      << reference.errorText();
  const size_t toolFrom = tool().outputSize();
  const size_t referenceFrom = reference.outputSize();
  RunningProgram player({{PAVREL_PAUSING_PLAYER_BIN, "speakers", "3", "700", "500"},
                         server().clientEnvironment(),
                         "/dev/null"});
  const auto ended = player.waitForExit(milliseconds(15000));
  ASSERT_TRUE(ended && ended->status == 0) << player.errorText();
  // What the tool holds back for jitter, and the server's way to the monitor.
  std::this_thread::sleep_for(milliseconds(300));

  const double played = toneMillisecondsAfterAPause(outputSamples(reference, referenceFrom));
  const double heard = toneMillisecondsAfterAPause(outputSamples(tool(), toolFrom));
  EXPECT_GT(played, 1500.0) << "parec on the speakers' monitor heard too little of the player";
  EXPECT_NEAR(heard, played, 5.0) << tool().errorText();
  expectNoFailureLines();
}

PAVREL_ON_EVERY_SOUND_SERVER(SystemMixCapture);

}  // namespace
}  // namespace pavrel::e2e
