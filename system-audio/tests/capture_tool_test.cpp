/*
 * Runs the capture tool from its arguments and environment to its exit status against a fake
 * platform, and checks what it prints, what it writes and which platform calls it makes in which
 * order. runTool() redirects descriptors 1 and 2, calls the tool and returns the results as one
 * ToolRun. The fake's call log is shared state: the tool's thread and the start threads append to
 * it under a mutex. runMainLoop() joins the start threads, so the log is complete when a test
 * reads it. Environment settings have to be in place before runTool().
 */
#include "capture_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "testing/fd_capture.h"
#include "testing/scoped_env.h"

namespace pavrel::system_audio {
namespace {

using testing::FdCapture;
using testing::ScopedEnv;

// A platform whose sources succeed or fail as scripted and which logs every call. Start tasks
// run on real threads; the "main loop" waits for them, so a test sees the whole start-up.
class FakePlatform : public CapturePlatform {
 public:
  // One set of overrides serves all three source interfaces. The source keeps a reference to the
  // platform, which must outlive it.
  class Source : public SystemAudioSource, public MicrophoneCapture, public MixedCapture {
   public:
    Source(FakePlatform& platform, std::string name, Status result)
        : platform_(platform), name_(std::move(name)), result_(std::move(result)) {}
    // The callback is kept in the platform so that a test can play the capture thread after the
    // run. There is one slot: a later source's callback replaces an earlier one's.
    void setOnPcm(PcmCallback onPcm) override { platform_.onPcm = std::move(onPcm); }
    Status start() override {
      // Logged before the result is returned, so a start that fails leaves its entry too.
      platform_.record(name_ + ".start");
      return result_;
    }
    void stop() override { platform_.record(name_ + ".stop"); }

   private:
    FakePlatform& platform_;
    std::string name_;
    Status result_;
  };

  bool tapAvailable = true;
  // A default Status means success, so a test sets only those that should fail. Each is copied
  // into its source when that source is made, so it has to be set before the run.
  Status tapResult, sckResult, micResult, mixedResult;
  PcmCallback onPcm;
  // Writes to whatever descriptor 1 is when a chunk is written.
  std::shared_ptr<PcmOutput> output = std::make_shared<PcmOutput>(1, 16000);

  bool processTapAvailable() override { return tapAvailable; }
  std::shared_ptr<PcmOutput> pcmOutput() override { return output; }
  std::shared_ptr<SystemAudioSource> makeProcessTapSource() override {
    record("make tap");
    return std::make_shared<Source>(*this, "tap", tapResult);
  }
  std::shared_ptr<SystemAudioSource> makeScreenCaptureKitSource() override {
    record("make sck");
    return std::make_shared<Source>(*this, "sck", sckResult);
  }
  std::shared_ptr<MicrophoneCapture> makeMicrophoneSource() override {
    record("make mic");
    return std::make_shared<Source>(*this, "mic", micResult);
  }
  std::shared_ptr<MixedCapture> makeMixedSource() override {
    record("make mixed");
    return std::make_shared<Source>(*this, "mixed", mixedResult);
  }
  std::shared_ptr<void> beginActivity(const std::string& reason) override {
    record("activity " + reason);
    return nullptr;
  }
  void runAsync(std::function<void()> task) override {
    // Logged before the thread exists, so "task" comes ahead of whatever the task logs. The other
    // way round, "tap.start" could come first.
    record("task");
    tasks_.emplace_back(std::move(task));
  }
  void runMainLoop() override {
    record("main loop");
    // Without the join a test could read the log too early, and destroying a std::thread that is
    // still joinable would terminate the test program.
    for (auto& task : tasks_) task.join();
  }
  // Control returns to the caller, unlike in a real exit, so the test can check both the logged
  // status and the one run() returns.
  void exitProcess(int status) override { record("exit " + std::to_string(status)); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  // Not guarded by mutex_: runAsync() must not add a task while runMainLoop() walks the list.
  std::vector<std::thread> tasks_;
};

Error failure(const std::string& description) {
  return Error{"PavrelSystemAudio", -1, description};
}

// The main loop starts while a start task runs, so its place among the calls varies.
std::vector<std::string> withoutMainLoop(const std::vector<std::string>& calls) {
  std::vector<std::string> kept;
  for (const auto& call : calls) {
    if (call != "main loop") kept.push_back(call);
  }
  return kept;
}

// status is what run() returned; an exit asked of the platform appears in calls instead, as "exit
// 1".
struct ToolRun {
  int status;
  std::string out, err;
  std::vector<std::string> calls;
};

ToolRun runTool(FakePlatform& platform, std::vector<std::string> args = {"PavrelSystemAudio"}) {
  FdCapture out(1);
  FdCapture err(2);
  CaptureTool tool(platform);
  const int status = tool.run(args);
  // A braced list is evaluated from left to right: both outputs are collected first, then the call
  // log is copied.
  return {status, out.finish(), err.finish(), platform.calls()};
}

// Starts each test with both variables unset, so settings of the surrounding shell can't change a
// result. A test's own ScopedEnv is laid over these and destroyed before them.
class CaptureToolTest : public ::testing::Test {
 protected:
  ScopedEnv mode_{"PAVREL_CAPTURE_MODE", std::nullopt};
  ScopedEnv rate_{"PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", std::nullopt};
};

TEST_F(CaptureToolTest, SelfTestSwitchWinsAnywhereAndTouchesNothingElse) {
  ScopedEnv mode("PAVREL_CAPTURE_MODE", "mixed");
  ScopedEnv rate("PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", "0");
  FakePlatform platform;
  const ToolRun run = runTool(platform, {"PavrelSystemAudio", "--verbose", "--aec-test", "x"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("AEC_SELFTEST: ERLE=")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\nAEC_SELFTEST: PASS\n")) << run.err;
  // The two checks above would allow further lines in between; two newlines mean the ERLE line and
  // the PASS line are all there is.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2);
  EXPECT_EQ(run.err.find("PAVREL_READY"), std::string::npos);
  EXPECT_TRUE(run.calls.empty());
}

// Only the exact lower-case words "mixed" and "microphone" choose those modes. Unset, empty,
// unknown or capitalised values end in system mode, which tries the tap first.
TEST_F(CaptureToolTest, RunModeComesFromTheEnvironmentExactly) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "make tap"}, {"", "make tap"},          {"system", "make tap"},
      {"Mixed", "make tap"},      {"mic", "make tap"},       {"mixed", "make mixed"},
      {"microphone", "make mic"}, {"MICROPHONE", "make tap"}};
  for (const auto& [mode, made] : cases) {
    ScopedEnv env("PAVREL_CAPTURE_MODE", mode);
    FakePlatform platform;
    // Near misses of --aec-test: neither another case nor an attached value may start the
    // self-test.
    const ToolRun run = runTool(platform, {"PavrelSystemAudio", "--AEC-TEST", "--aec-test=1"});
    EXPECT_EQ(run.status, 0) << mode.value_or("unset");
    ASSERT_GE(run.calls.size(), 2u);
    EXPECT_EQ(run.calls[0], "activity Pavrel audio capture");
    EXPECT_EQ(run.calls[1], made) << mode.value_or("unset");
    EXPECT_EQ(run.err, "PAVREL_READY\n");
  }
}

TEST_F(CaptureToolTest, SystemModeFallsBackOnceWhenTheTapFails) {
  struct Case {
    bool tapAvailable;
    bool sckFails;
    std::string err;
    std::vector<std::string> calls;
  };
  // The single "task" entry shows that the fallback runs inside the first start task. Where
  // ScreenCaptureKit is already the first choice, its failure is final and is reported without the
  // word "fallback".
  const std::vector<Case> cases = {
      {true,
       false,
       "Pavrel system audio capture failed: tap broke\n"
       "PAVREL_DEBUG: falling back to ScreenCaptureKit\n"
       "PAVREL_READY\n",
       {"make tap", "task", "tap.start", "make sck", "sck.start"}},
      {true,
       true,
       "Pavrel system audio capture failed: tap broke\n"
       "PAVREL_DEBUG: falling back to ScreenCaptureKit\n"
       "Pavrel SCK fallback failed: sck broke\n",
       {"make tap", "task", "tap.start", "make sck", "sck.start", "exit 1"}},
      {false,
       true,
       "Pavrel system audio capture failed: sck broke\n",
       {"make sck", "task", "sck.start", "exit 1"}},
      {false, false, "PAVREL_READY\n", {"make sck", "task", "sck.start"}},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.tapAvailable = c.tapAvailable;
    // Set even where the tap is unavailable: those cases show that it is then not made at all.
    platform.tapResult = failure("tap broke");
    if (c.sckFails) platform.sckResult = failure("sck broke");
    const ToolRun run = runTool(platform);
    EXPECT_EQ(run.err, c.err);
    std::vector<std::string> calls = withoutMainLoop(run.calls);
    calls.erase(calls.begin());  // the activity
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(CaptureToolTest, MixedAndMicrophoneFailuresEndWithStatusOne) {
  {
    ScopedEnv mode("PAVREL_CAPTURE_MODE", "mixed");
    FakePlatform platform;
    platform.tapAvailable = false;
    const ToolRun run = runTool(platform);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Pavrel mixed capture requires macOS 14.4 or later.\n");
    // Compared unfiltered: no source is made, no task is started and the main loop is not entered.
    EXPECT_EQ(run.calls, (std::vector<std::string>{"activity Pavrel audio capture", "exit 1"}));
  }
  {
    ScopedEnv mode("PAVREL_CAPTURE_MODE", "mixed");
    FakePlatform platform;
    platform.mixedResult = failure("AudioDeviceStart failed (-50)");
    const ToolRun run = runTool(platform);
    EXPECT_EQ(run.err, "Pavrel mixed capture failed: AudioDeviceStart failed (-50)\n");
    EXPECT_EQ(withoutMainLoop(run.calls),
              (std::vector<std::string>{"activity Pavrel audio capture", "make mixed", "task",
                                        "mixed.start", "exit 1"}));
  }
  {
    ScopedEnv mode("PAVREL_CAPTURE_MODE", "microphone");
    FakePlatform platform;
    platform.tapAvailable = false;  // the microphone needs no process tap
    platform.micResult = failure("no input device");
    const ToolRun run = runTool(platform);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Pavrel microphone capture failed: no input device\n");
    // Nothing is filtered out here, so even the main loop must not be logged after the exit.
    EXPECT_EQ(run.calls.back(), "exit 1");
  }
}

TEST_F(CaptureToolTest, MicrophoneChunksAreWrittenThenCounted) {
  ScopedEnv mode("PAVREL_CAPTURE_MODE", "microphone");
  FakePlatform platform;
  platform.tapAvailable = false;
  const ToolRun run = runTool(platform);
  EXPECT_EQ(run.err, "PAVREL_READY\n");
  ASSERT_TRUE(platform.onPcm);
  FdCapture out(1);
  FdCapture err(2);
  // The tool was destroyed when runTool() returned, so the callback must not depend on it. Each
  // chunk holds two samples, i and 1.
  for (int i = 0; i < 4; ++i) platform.onPcm(PcmChunk{static_cast<int16_t>(i), 1}, i);
  platform.output->flush();
  // The length is given because the literal starts with a zero byte, at which std::string would
  // otherwise stop. Four chunks of two 16-bit samples make 16 bytes, low byte first.
  EXPECT_EQ(out.finish(), std::string("\0\0\1\0\1\0\1\0\2\0\1\0\3\0\1\0", 16));
  // Only the first three chunks are announced, while the count below goes on to 4.
  EXPECT_EQ(err.finish(),
            "PAVREL_DEBUG: mic wrote pcm chunk #1 samples=2\n"
            "PAVREL_DEBUG: mic wrote pcm chunk #2 samples=2\n"
            "PAVREL_DEBUG: mic wrote pcm chunk #3 samples=2\n");
  EXPECT_EQ(platform.output->chunksWritten(), 4);
}

TEST_F(CaptureToolTest, UnusableSampleRateIsRefusedBeforeAnyCapture) {
  for (const char* mode : {"system", "mixed", "microphone"}) {
    ScopedEnv modeEnv("PAVREL_CAPTURE_MODE", mode);
    ScopedEnv rate("PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", "-48000");
    FakePlatform platform;
    const ToolRun run = runTool(platform);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "Pavrel capture refused: PAVREL_SYSTEM_AUDIO_SAMPLE_RATE=-48000 is not a usable "
              "sample rate: give a rate in Hz from 8000 to 192000\n");
    // Not even the activity is begun: the rate is checked ahead of everything that reaches the
    // platform.
    EXPECT_EQ(run.calls, std::vector<std::string>{"exit 1"});
  }
}

}  // namespace
}  // namespace pavrel::system_audio
