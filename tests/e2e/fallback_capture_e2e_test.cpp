// The second system-audio source, a display capture stream on the sound server: the tool falls
// back to it when the tap cannot start, and the source itself plays what the computer plays
// and starts again by itself after its sink or the server went away.
#include <gtest/gtest.h>

#include <sstream>

#include "capture_checks.h"
#include "pulse/pulse_screen_capture.h"
#include "screen_capture_kit_source.h"
#include "sound_server.h"
#include "testing/fd_capture.h"
#include "testing/scoped_env.h"

namespace pavrel::e2e {
namespace {

constexpr int kPlayRate = 16000;
constexpr int kRate = 16000;

class FallbackCapture : public SoundServerTest {
 protected:
  // Unloads the null sinks named, or every one when none is named.
  void removeSinks(const std::vector<std::string>& names = {}) {
    const CommandResult modules = server().pactl({"list", "short", "modules"});
    ASSERT_TRUE(modules.succeeded()) << modules.err;
    std::istringstream lines(modules.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("module-null-sink") == std::string::npos) continue;
      bool wanted = names.empty();
      for (const auto& name : names) wanted |= line.find("sink_name=" + name + " ") != line.npos;
      if (!wanted) continue;
      const std::string index = line.substr(0, line.find('\t'));
      ASSERT_TRUE(server().pactl({"unload-module", index}).succeeded()) << line;
    }
  }
};

TEST_P(FallbackCapture, ToolFallsBackWhenTheTapCannotStartAndSaysWhyBothFailed) {
  // A server with nothing to play to: no tap, and no display for the fallback either.
  removeSinks();
  auto tool = server().startTool();
  const auto exit = tool->waitForExit(kStartLimit);
  ASSERT_TRUE(exit) << tool->errorText();
  EXPECT_EQ(exit->status, 1);
  tool->waitForEndOfStreams(kLineLimit);
  const auto lines = tool->errorLines();
  ASSERT_EQ(lines.size(), 3u) << tool->errorText();
  EXPECT_TRUE(lines[0].starts_with(
      "Pavrel system audio capture failed: AudioHardwareCreateProcessTap failed (-"))
      << lines[0];
  EXPECT_EQ(lines[1], "PAVREL_DEBUG: falling back to ScreenCaptureKit");
  EXPECT_EQ(lines[2],
            "Pavrel SCK fallback failed: No display is available for system audio capture.");
  EXPECT_EQ(tool->outputSize(), 0u);
}

// The source in this process against the private server: its chunks go to our standard output,
// which the test redirects into a file while the source runs.
class RunningSource {
 public:
  explicit RunningSource(const Environment& client) {
    for (const auto& [name, value] : client)
      env_.push_back(std::make_unique<ScopedEnv>(name, value));
    source_ = system_audio::ScreenCaptureKitSource::create(
        std::make_shared<pulse::PulseScreenCapture>(
            pulse::ClientIdentity{"com.pavrel.system-audio", "PavrelSystemAudio"}),
        output_);
  }
  ~RunningSource() { source_->stop(); }

  Status start() { return source_->start(); }
  std::string output() const { return out_.contents(); }
  std::string errors() const { return err_.contents(); }

  // Waits until `done` holds for standard error.
  bool waitForErrors(const std::function<bool(const std::string&)>& done, milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (!done(errors())) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }
  // Waits for `seconds` of sound after byte `from` of the output, and returns it from its start.
  Samples waitForSound(size_t from, double seconds, milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      const Samples samples = samplesFromBytes(output().substr(std::min(from, output().size())));
      const auto loud = std::find_if(samples.begin(), samples.end(),
                                     [](int16_t s) { return s > 3276 || s < -3276; });
      if (samples.end() - loud >= static_cast<long>(seconds * kRate))
        return Samples(loud, samples.end());
      if (Clock::now() > until) return {};
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

 private:
  using ScopedEnv = testing::ScopedEnv;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  testing::FdCapture out_{1};
  testing::FdCapture err_{2};
  // Declared after the captures: it stops before they put the descriptors back.
  std::shared_ptr<system_audio::PcmOutput> output_ =
      std::make_shared<system_audio::PcmOutput>(1, 16000);
  std::shared_ptr<system_audio::ScreenCaptureKitSource> source_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_P(FallbackCapture, SourceFollowsItsSinkAway) {
  removeSinks({"micsink", "micsink2"});
  std::string errors;
  Samples first, second;
  Status started;
  {
    RunningSource source(server().clientEnvironment());
    started = source.start();
    if (started.ok()) {
      auto speakers = server().play("speakers", sine(440, kPlayRate, 10.0, 0.3), kPlayRate);
      first = source.waitForSound(0, 1.0, kLineLimit);
      // Its sink goes away: the stream is cut off, and the restart lands on the sink left.
      removeSinks({"speakers"});
      // The server moves the 440 Hz player onto the sink left rather than ending it, where the
      // source rightly hears it: end it, so that the second tone is heard alone.
      speakers.reset();
      source.waitForErrors(
          [](const std::string& e) { return contains(e, "capture restarted after stop"); },
          kLineLimit);
      const size_t from = source.output().size();
      auto headphones = server().play("headphones", sine(660, kPlayRate, 10.0, 0.3), kPlayRate);
      second = source.waitForSound(from, 1.0, kLineLimit);
    }
    errors = source.errors();
  }
  ASSERT_TRUE(started.ok()) << started.error().description;
  ASSERT_FALSE(first.empty()) << errors;
  EXPECT_NEAR(zeroCrossingFrequency(seconds(first, kRate, 0.2, 1.0), kRate), 440.0, 3.0);
  EXPECT_NEAR(rmsDbfs(seconds(first, kRate, 0.2, 1.0)), rmsDbfs(sine(440, kRate, 1.0, 0.3)), 1.0);
  ASSERT_FALSE(second.empty()) << errors;
  EXPECT_NEAR(zeroCrossingFrequency(seconds(second, kRate, 0.2, 1.0), kRate), 660.0, 3.0);
  EXPECT_TRUE(contains(errors, "PAVREL_DEBUG: sck wrote pcm chunk #1 samples=")) << errors;
  EXPECT_TRUE(contains(errors, "ScreenCaptureKit stream stopped: ")) << errors;
  EXPECT_TRUE(contains(errors, "PAVREL_DEBUG: capture restarted after stop (attempt 1)\n"))
      << errors;
}

TEST_P(FallbackCapture, SourceStartsAgainOnARestartedServer) {
  std::string errors;
  Samples after;
  Status started;
  bool restarted = false;
  std::string restartError;
  {
    RunningSource source(server().clientEnvironment());
    started = source.start();
    if (started.ok()) {
      restarted = server().restart(restartError);
      source.waitForErrors(
          [](const std::string& e) { return contains(e, "capture restarted after stop"); },
          kLineLimit);
      const size_t from = source.output().size();
      auto speakers = server().play("speakers", sine(440, kPlayRate, 10.0, 0.3), kPlayRate);
      after = source.waitForSound(from, 0.5, kLineLimit);
    }
    errors = source.errors();
  }
  ASSERT_TRUE(started.ok()) << started.error().description;
  ASSERT_TRUE(restarted) << restartError;
  ASSERT_FALSE(after.empty()) << "nothing heard after the restart\n" << errors;
  EXPECT_NEAR(zeroCrossingFrequency(seconds(after, kRate, 0.1, 0.5), kRate), 440.0, 3.0);
  EXPECT_TRUE(contains(errors, "ScreenCaptureKit stream stopped: ")) << errors;
  // While the server is down every attempt fails, once a second, with the server's reason. The
  // first comes at once: PulseAudio is gone by then, while pipewire-pulse, still shutting down,
  // may take the connection and then close it.
  std::vector<std::string> reasons = {"cannot connect to the sound server: "};
  if (server().kind() == ServerKind::PipeWire) {
    reasons.push_back("cannot read the sound server's state: ");
  }
  EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(), [&](const std::string& reason) {
    return contains(errors, "PAVREL_DEBUG: restart attempt 1 failed: " + reason);
  })) << errors;
}

PAVREL_ON_EVERY_SOUND_SERVER(FallbackCapture);

}  // namespace
}  // namespace pavrel::e2e
