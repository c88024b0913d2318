/*
 * Drives the screen capture source against a fake platform, without real audio or real waiting.
 * Sample buffers delivered to a fake stream are converted by the source and queued on a shared
 * PcmOutput, whose bytes are captured from descriptor 1 after a flush. Control goes the other way:
 * a stop notice from a stream makes the source hand a restart task to an injected scheduler, which
 * the test runs when it chooses. The source's own stop() uses the same scheduler and must also end
 * a restart that is still retrying.
 */
#include "screen_capture_kit_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

#include "testing/fake_screen_capture.h"
#include "testing/fd_capture.h"
#include "testing/scoped_env.h"

namespace pavrel::system_audio {
namespace {

using audio::CommonFormat;
using testing::FakeScreenCapture;
using testing::FdCapture;
using testing::ScopedEnv;
using Calls = std::vector<std::string>;

// Interleaved float frames of a quiet sine, and a sample buffer that views them.
struct Frames {
  // `buffer` points into `samples`, so a copy of this struct would still view the original's data.
  // The sample buffers made from it are valid only while it lives.
  audio::AudioFormat format;
  std::vector<float> samples;
  audio::AudioBuffer buffer;

  Frames(double rate, uint32_t channels, size_t frames)
      : format{CommonFormat::Float32, rate, channels, true}, samples(frames * channels) {
    for (size_t i = 0; i < samples.size(); ++i) {
      // Dividing by the channel count gives all channels of a frame the same value: in stereo,
      // indices 6 and 7 both belong to frame 3.
      samples[i] = 0.25f * std::sin(0.05f * static_cast<float>(i / channels));
    }
    buffer = {channels, static_cast<uint32_t>(samples.size() * sizeof(float)), samples.data()};
  }

  audio::SampleBuffer sampleBuffer() const {
    audio::SampleBuffer sample;
    sample.valid = true;
    sample.dataReady = true;
    sample.format = format;
    // Counts frames, not single floats: 2048 stereo floats are 1024 samples here.
    sample.numSamples = static_cast<int64_t>(samples.size() / format.channelCount);
    // Views this object's own `buffer` member rather than a temporary, since the span keeps just a
    // pointer to it.
    sample.audioBufferList = std::span<const audio::AudioBuffer>(&buffer, 1);
    return sample;
  }
};

// Runs restart tasks only when the test says so, and records the pauses between attempts.
struct ManualScheduler {
  // Tasks wait here in the order they were launched; a pause is noted and returns at once, so a
  // retry loop runs through without delay.
  std::vector<std::function<void()>> tasks;
  std::vector<std::chrono::milliseconds> sleeps;

  ScreenCaptureKitSource::Scheduler scheduler() {
    // Both callbacks capture `this`, so the scheduler must outlive their last use by a source.
    return {[this](std::function<void()> task) { tasks.push_back(std::move(task)); },
            [this](std::chrono::milliseconds delay) { sleeps.push_back(delay); }};
  }
  void runAll() {
    // Each task is moved out and erased before it runs, because it may launch another and so
    // change the vector. Tasks added that way run in the same call.
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.erase(tasks.begin());
      task();
    }
  }
};

class ScreenCaptureKitSourceTest : public ::testing::Test {
 protected:
  // Uses the `capture_` of the moment, so a test that wants a different fake must replace it
  // before calling this.
  std::shared_ptr<ScreenCaptureKitSource> makeSource() {
    return ScreenCaptureKitSource::create(capture_, output_, tasks_.scheduler());
  }
  // Writes to whatever descriptor 1 is when a chunk is written.
  std::shared_ptr<PcmOutput> output_ = std::make_shared<PcmOutput>(1, 16000);
  // at() throws for a stream that was not made, which fails the test instead of reading past the
  // end.
  testing::FakeCaptureStream& stream(size_t index) { return *capture_->streams.at(index); }

  ScopedEnv rate_{"PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", std::nullopt};
  std::shared_ptr<FakeScreenCapture> capture_ = std::make_shared<FakeScreenCapture>();
  ManualScheduler tasks_;
};

TEST_F(ScreenCaptureKitSourceTest, StartsOneAudioStreamOnTheFirstDisplay) {
  auto source = makeSource();
  ASSERT_TRUE(source->start().ok());
  EXPECT_TRUE(source->hasStream());
  // The output has to be attached before capture starts, or the first buffers would have nowhere
  // to go.
  EXPECT_EQ(capture_->callLog(),
            (Calls{"shareableContent", "makeStream", "addStreamOutput", "startCapture"}));
  EXPECT_FALSE(capture_->lastExcludeDesktopWindows);
  EXPECT_TRUE(capture_->lastOnScreenWindowsOnly);

  const auto& made = stream(0);
  EXPECT_EQ(made.filter.display.name, "speakers");
  EXPECT_TRUE(made.filter.excludedWindows.empty());
  const auto& config = made.configuration;
  EXPECT_TRUE(config.capturesAudio);
  EXPECT_FALSE(config.excludesCurrentProcessAudio);
  // This is the rate asked of the platform, not the 16 kHz written out; the source converts
  // between them.
  EXPECT_EQ(config.sampleRate, 48000);
  EXPECT_EQ(config.channelCount, 2);
  // The picture is held to 2 by 2 pixels, and the interval of 1/60 second below allows at most 60
  // frames a second.
  EXPECT_EQ(config.width, 2u);
  EXPECT_EQ(config.height, 2u);
  EXPECT_EQ(config.minimumFrameInterval.value, 1);
  EXPECT_EQ(config.minimumFrameInterval.timescale, 60);
  EXPECT_EQ(config.queueDepth, 5);
  EXPECT_EQ(made.outputType, audio::StreamOutputType::Audio);
  EXPECT_EQ(made.queueLabel, "com.pavrel.system-audio");
  // The two pointers have different interface types, so the delegate is cast across to
  // StreamOutput before the addresses are compared.
  EXPECT_EQ(made.output.get(), dynamic_cast<audio::StreamOutput*>(made.delegate.get()))
      << "one capture object is both output and delegate";
}

TEST_F(ScreenCaptureKitSourceTest, StartFailuresLeaveNothingStored) {
  struct Case {
    const char* failingCall;  // nullptr: no display at all
    std::string description;
  };
  for (const Case& c :
       {Case{"shareableContent", "content query failed"},
        Case{nullptr, "No display is available for system audio capture."},
        Case{"addStreamOutput", "output refused"}, Case{"startCapture", "capture refused"}}) {
    SCOPED_TRACE(c.description);
    // A fresh fake for each case keeps failures and streams of the previous one from carrying
    // over.
    capture_ = std::make_shared<FakeScreenCapture>();
    if (c.failingCall) {
      // Failures are kept in a list per call name, and the platform's own error must come back
      // with its description unchanged.
      capture_->failures[c.failingCall].push_back(Error{"Platform", -3, c.description});
    } else {
      // Here the content query succeeds but offers no display, so the error is the source's own,
      // with its own domain and code 1.
      capture_->content.displays.clear();
    }
    auto source = makeSource();
    const Status started = source->start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().description, c.description);
    if (!c.failingCall) {
      EXPECT_EQ(started.error().domain, "PavrelSystemAudio");
      EXPECT_EQ(started.error().code, 1);
    }
    // In the last two cases a stream had been made before the failure, and it must not be kept.
    EXPECT_FALSE(source->hasStream());
  }
}

TEST_F(ScreenCaptureKitSourceTest, EachAudioBufferBecomesOneChunkOnStdout) {
  auto source = makeSource();
  ASSERT_TRUE(source->start().ok());
  const Frames stereo48k(48000, 2, 1024);
  const Frames mono16k(16000, 1, 160);

  FdCapture out(1);
  FdCapture err(2);
  stream(0).deliver(stereo48k.sampleBuffer());
  output_->flush();
  // Two bytes per sample. The exact count depends on the converter's delay, so it is measured here
  // and reused in the expected log line.
  const size_t first = out.contents().size() / 2;
  // A different format needs a new converter; at the output rate it passes frame for frame.
  stream(0).deliver(mono16k.sampleBuffer());
  output_->flush();
  // The capture keeps growing, so the first chunk's samples are taken off to get the second's.
  const size_t second = out.contents().size() / 2 - first;
  out.finish();
  // 1024 frames at a third of the rate are about 341 samples.
  EXPECT_NEAR(static_cast<double>(first), 1024 / 3.0, 20);
  EXPECT_EQ(second, 160u);
  EXPECT_EQ(err.finish(), "PAVREL_DEBUG: sck wrote pcm chunk #1 samples=" + std::to_string(first) +
                              "\nPAVREL_DEBUG: sck wrote pcm chunk #2 samples=160\n");
  EXPECT_EQ(output_->chunksWritten(), 2);
}

TEST_F(ScreenCaptureKitSourceTest, UnusableBuffersAreDroppedSilently) {
  auto source = makeSource();
  ASSERT_TRUE(source->start().ok());
  const Frames frames(48000, 2, 1024);
  // Each entry spoils one property of an otherwise good buffer, so a dropped buffer can be put
  // down to that property alone.
  std::vector<std::pair<const char*, std::function<void(audio::SampleBuffer&)>>> cases = {
      {"invalid", [](audio::SampleBuffer& b) { b.valid = false; }},
      {"data not ready", [](audio::SampleBuffer& b) { b.dataReady = false; }},
      {"no format", [](audio::SampleBuffer& b) { b.format.reset(); }},
      {"no buffer list", [](audio::SampleBuffer& b) { b.audioBufferList.reset(); }},
      {"no samples", [](audio::SampleBuffer& b) { b.numSamples = 0; }},
      {"list does not match the format",
       [](audio::SampleBuffer& b) { b.format->channelCount = 3; }},
      // No converter goes to a zero rate; the next good buffer still gets one.
      {"unconvertible", [](audio::SampleBuffer& b) { b.format->sampleRate = 1e-9; }},
  };
  FdCapture out(1);
  FdCapture err(2);
  for (auto& [name, spoil] : cases) {
    // A new buffer for each case, so that one fault doesn't carry into the next.
    audio::SampleBuffer buffer = frames.sampleBuffer();
    spoil(buffer);
    stream(0).deliver(buffer);
  }
  // A good audio buffer that arrives under the screen type must be ignored as well.
  stream(0).deliver(frames.sampleBuffer(), audio::StreamOutputType::Screen);
  output_->flush();
  EXPECT_EQ(out.contents(), "");
  EXPECT_EQ(output_->chunksWritten(), 0);
  // The same source must still take a good buffer after all the bad ones, including the one for
  // which no converter could be made. The count of 1 below is this buffer.
  stream(0).deliver(frames.sampleBuffer());
  output_->flush();
  EXPECT_GT(out.finish().size(), 0u);
  err.finish();
  EXPECT_EQ(output_->chunksWritten(), 1);
}

TEST_F(ScreenCaptureKitSourceTest, AStoppedStreamIsRestartedOnceASecondUntilItRuns) {
  auto source = makeSource();
  ASSERT_TRUE(source->start().ok());
  // Set after start() so that the first start doesn't use them up. Two failures mean attempts 1
  // and 2 fail and attempt 3 succeeds, with a one second pause after each failure.
  capture_->failures["shareableContent"] = {Error{"Platform", -3, "server gone"},
                                            Error{"Platform", -3, "server gone"}};
  FdCapture err(2);
  stream(0).stopWithError("sink removed");
  // A second notice while the restart is pending starts no second task.
  stream(0).stopWithError("sink removed");
  ASSERT_EQ(tasks_.tasks.size(), 1u);
  // The whole retry loop is one task, so all three attempts happen inside this call.
  tasks_.runAll();
  EXPECT_EQ(err.finish(),
            "ScreenCaptureKit stream stopped: sink removed\n"
            "ScreenCaptureKit stream stopped: sink removed\n"
            "PAVREL_DEBUG: restart attempt 1 failed: server gone\n"
            "PAVREL_DEBUG: restart attempt 2 failed: server gone\n"
            "PAVREL_DEBUG: capture restarted after stop (attempt 3)\n");
  EXPECT_EQ(tasks_.sleeps, (std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(1))));
  EXPECT_FALSE(stream(0).running) << "the old stream is stopped first";
  // The failed attempts stopped at the content query, before a stream was made, so only the third
  // added one.
  ASSERT_EQ(capture_->streams.size(), 2u);
  EXPECT_TRUE(stream(1).running);
  EXPECT_TRUE(source->hasStream());

  // The new stream restarts the same way.
  FdCapture again(2);
  // This works only if the pending mark of the first restart was cleared when it finished.
  stream(1).stopWithError("connection lost");
  tasks_.runAll();
  EXPECT_EQ(again.finish(),
            "ScreenCaptureKit stream stopped: connection lost\n"
            "PAVREL_DEBUG: capture restarted after stop (attempt 1)\n");
}

TEST_F(ScreenCaptureKitSourceTest, NothingRestartsAfterStop) {
  auto source = makeSource();
  ASSERT_TRUE(source->start().ok());
  source->stop();
  EXPECT_FALSE(source->hasStream());
  // stop() gives up its stream at once but leaves the platform call to a task, so the stream still
  // counts as running until that task has run.
  ASSERT_EQ(tasks_.tasks.size(), 1u) << "the stream is stopped on a task, without waiting";
  EXPECT_TRUE(stream(0).running);
  tasks_.runAll();
  EXPECT_FALSE(stream(0).running);

  FdCapture err(2);
  // A notice after stop() is still logged, but it must not launch a restart.
  stream(0).stopWithError("late notice");
  EXPECT_TRUE(tasks_.tasks.empty());
  EXPECT_EQ(err.finish(), "ScreenCaptureKit stream stopped: late notice\n");
}

TEST_F(ScreenCaptureKitSourceTest, StopEndsARetryingRestart) {
  // stop() arrives while the restart waits after a failed attempt: the loop ends instead of
  // starting a stream that nothing would take audio from or ever stop.
  std::shared_ptr<ScreenCaptureKitSource> source;
  // The pause itself calls stop(), which places it exactly between two attempts. `source` is
  // captured by reference because it is assigned only afterwards, and it must be set before the
  // first pause.
  ScreenCaptureKitSource::Scheduler stopsWhileWaiting{
      [this](std::function<void()> task) { tasks_.tasks.push_back(std::move(task)); },
      [&source](std::chrono::milliseconds) { source->stop(); }};
  source = ScreenCaptureKitSource::create(capture_, output_, stopsWhileWaiting);
  ASSERT_TRUE(source->start().ok());
  // Only one failure is queued, so a second attempt would succeed and make a second stream. The
  // single stream checked below shows that none was made.
  capture_->failures["shareableContent"] = {Error{"Platform", -3, "server gone"}};
  FdCapture err(2);
  stream(0).stopWithError("connection lost");
  tasks_.runAll();
  EXPECT_EQ(err.finish(),
            "ScreenCaptureKit stream stopped: connection lost\n"
            "PAVREL_DEBUG: restart attempt 1 failed: server gone\n");
  EXPECT_EQ(capture_->streams.size(), 1u);
  EXPECT_FALSE(source->hasStream());
}

// Stop notices come on platform threads: two at once still launch exactly one restart.
TEST(ScreenCaptureKitSourceThreads, ConcurrentStopNoticesLaunchOneRestart) {
  ScopedEnv rate("PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", std::nullopt);
  auto capture = std::make_shared<FakeScreenCapture>();
  std::mutex mutex;
  std::vector<std::function<void()>> launched;
  // Launching may happen on either notice thread, so the list is guarded by the mutex. The pause
  // does nothing, as no attempt is made to fail here.
  ScreenCaptureKitSource::Scheduler held{[&](std::function<void()> task) {
                                           std::lock_guard lock(mutex);
                                           launched.push_back(std::move(task));
                                         },
                                         [](std::chrono::milliseconds) {}};
  // No output is given, since this test delivers no audio.
  auto source = ScreenCaptureKitSource::create(capture, nullptr, held);
  ASSERT_TRUE(source->start().ok());
  // All rounds send their notices through this first stream, even after a restart has replaced it.
  // The shared pointer keeps it alive for that.
  auto first = capture->streams.at(0);

  FdCapture err(2);
  for (int round = 0; round < 50; ++round) {
    // Both threads spin on this flag, so their notices start close together instead of one after
    // the other.
    std::atomic<bool> go = false;
    std::vector<std::thread> notices;
    for (int i = 0; i < 2; ++i) {
      notices.emplace_back([&] {
        while (!go) std::this_thread::yield();
        first->stopWithError("gone");
      });
    }
    go = true;
    for (auto& t : notices) t.join();
    // Both notice threads have been joined, so the list can be read without the lock.
    ASSERT_EQ(launched.size(), 1u) << "round " << round;
    // The restart runs on a thread of its own while the test waits for it.
    std::thread(std::move(launched.front())).join();
    // The task was moved from but its empty entry remains, and it would spoil the count of the
    // next round.
    launched.clear();
    ASSERT_TRUE(source->hasStream());
  }
  err.finish();
  // One stream from start() and one for each of the 50 rounds.
  EXPECT_EQ(capture->streams.size(), 51u);
}

}  // namespace
}  // namespace pavrel::system_audio
