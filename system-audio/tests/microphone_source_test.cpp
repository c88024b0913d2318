#include "microphone_source.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/fake_audio_engine.h"
#include "testing/fd_capture.h"
#include "testing/scoped_env.h"

namespace pavrel::system_audio {
namespace {

using testing::FakeAudioEngine;
using testing::FdCapture;
using testing::ScopedEnv;
using Lines = std::vector<std::string>;

Lines linesOf(const std::string& text) {
  Lines lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

audio::PcmBuffer monoFloat(uint32_t frames) {
  const audio::AudioFormat format{audio::CommonFormat::Float32, 48000, 1, true};
  auto buffer = audio::PcmBuffer::create(format, std::max(frames, 1u));
  auto* data = static_cast<float*>(buffer->buffers()[0].data);
  for (uint32_t i = 0; i < frames; ++i) data[i] = (i % 48 < 24) ? 0.3f : -0.3f;
  buffer->setFrameLength(frames);
  return std::move(*buffer);
}

// Restart work runs inline and the pause between attempts is counted, not slept, so a
// restart sequence is deterministic.
class MicrophoneSourceTest : public ::testing::Test {
 protected:
  MicrophoneSourceTest() {
    auto engine = std::make_unique<FakeAudioEngine>();
    engine_ = engine.get();
    source_ = MicrophoneSource::create(
        std::move(engine), [](std::function<void()> work) { work(); },
        [this] {
          ++pauses_;
          if (onPause_) onPause_();
        });
    source_->setOnPcm([this](std::span<const int16_t> chunk, int64_t position) {
      chunks_.push_back(PcmChunk(chunk.begin(), chunk.end()));
      positions_.push_back(position);
    });
  }

  ScopedEnv rate_{"PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", std::nullopt};
  FakeAudioEngine* engine_;
  std::shared_ptr<MicrophoneSource> source_;
  std::vector<PcmChunk> chunks_;
  std::vector<int64_t> positions_;
  int pauses_ = 0;
  std::function<void()> onPause_;
};

TEST_F(MicrophoneSourceTest, StartsTheEngineWithATapAndConvertsEachBuffer) {
  FdCapture err(2);
  ASSERT_TRUE(source_->start().ok());
  EXPECT_EQ(err.finish(), "PAVREL_DEBUG: microphone input=48000.0Hz ch=1\n");
  EXPECT_EQ(engine_->calls(), (Lines{"inputFormat", "installTap 1024", "prepare", "start"}));
  EXPECT_EQ(engine_->observerCount(), 1u);

  engine_->deliver(monoFloat(0));
  EXPECT_TRUE(chunks_.empty());
  for (int i = 0; i < 4; ++i) engine_->deliver(monoFloat(1024));
  size_t total = 0;
  for (const auto& chunk : chunks_) total += chunk.size();
  EXPECT_NEAR(static_cast<double>(total), 4 * 1024 / 3.0, 40);
}

TEST_F(MicrophoneSourceTest, AFailedStartReturnsTheEngineErrorAndDoesNotObserve) {
  engine_->scriptStarts({Error{"PulseAudio", -6, "cannot connect"}});
  FdCapture err(2);
  const Status started = source_->start();
  EXPECT_EQ(err.finish(), "");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().description, "cannot connect");
  EXPECT_EQ(engine_->observerCount(), 0u);
  EXPECT_EQ(engine_->calls().back(), "removeTap");
}

// While the engine is away the clock goes on handing its tap silence; that silence is the
// microphone's time and goes on as chunks at their places. A device that is gone leaves the
// last tap in place; one that comes back with another format gets a tap and conversion of its
// own, and its chunks stay on the same timeline. How far the reading moved the sound adds up
// across the taps, at the output rate, though each tap's stream counts from nothing.
TEST_F(MicrophoneSourceTest, AMicrophoneThatIsAwayKeepsItsPlaceInTime) {
  FdCapture err(2);
  ASSERT_TRUE(source_->start().ok());
  engine_->deliver(monoFloat(480), {0});
  engine_->scriptStarts({Error{"PulseAudio", -2, "no default input device"}});
  engine_->inputFormat.sampleRate = 0;
  onPause_ = [this] {
    // Away: silence from the clock, through the tap installed before.
    for (int64_t cycle = 1; cycle < 50; ++cycle) {
      engine_->deliver(monoFloat(480), {cycle * 480, 0.1 * static_cast<double>(cycle)},
                       /*evenIfStopped=*/true);
    }
    engine_->inputFormat = {audio::CommonFormat::Float32, 16000, 1, true};
  };
  engine_->postConfigurationChange();
  err.finish();
  const auto calls = engine_->calls();
  const auto installs = std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
    return call.starts_with("installTap");
  });
  EXPECT_EQ(installs, 2);  // at the start, and once the device came back; none while it was gone

  const audio::AudioFormat format16k{audio::CommonFormat::Float32, 16000, 1, true};
  auto back = audio::PcmBuffer::create(format16k, 160);
  back->setFrameLength(160);
  for (int64_t cycle = 50; cycle < 60; ++cycle) {
    engine_->deliver(*back, {cycle * 160, 0.2 * static_cast<double>(cycle - 50)});
  }
  EXPECT_NEAR(source_->pulledSamples(), 4.9 / 3 + 1.8, 1e-9);
  ASSERT_FALSE(positions_.empty());
  // Each chunk's place follows from its cycle, at the output rate, whatever the input rate.
  EXPECT_EQ(positions_.front(), 0);
  EXPECT_EQ(positions_.back(), 59 * 160);
  size_t total = 0;
  for (const auto& chunk : chunks_) total += chunk.size();
  EXPECT_NEAR(static_cast<double>(total), 60 * 160, 3 * 160);
}

TEST_F(MicrophoneSourceTest, ARestartRetriesAfterAPauseUntilTheEngineStarts) {
  FdCapture startErr(2);
  ASSERT_TRUE(source_->start().ok());
  startErr.finish();
  engine_->scriptStarts({Error{"PulseAudio", -15, "device busy"}, Error{"PulseAudio", -2, "gone"}});

  FdCapture err(2);
  engine_->postConfigurationChange();
  EXPECT_EQ(linesOf(err.finish()),
            (Lines{"PAVREL_DEBUG: microphone engine changed, restarting",
                   "PAVREL_DEBUG: microphone restart attempt 1 failed: device busy",
                   "PAVREL_DEBUG: microphone restart attempt 2 failed: gone",
                   "PAVREL_DEBUG: microphone input=48000.0Hz ch=1",
                   "PAVREL_DEBUG: microphone restarted (attempt 3)"}));
  EXPECT_EQ(pauses_, 2);
  // One tap, and capture flows again.
  engine_->deliver(monoFloat(1024));
  engine_->deliver(monoFloat(1024));
  EXPECT_FALSE(chunks_.empty());
}

TEST_F(MicrophoneSourceTest, StopDuringThePauseEndsTheRestartAndLaterChangesAreIgnored) {
  FdCapture startErr(2);
  ASSERT_TRUE(source_->start().ok());
  startErr.finish();
  engine_->scriptStarts({Error{"PulseAudio", -15, "device busy"}});
  onPause_ = [this] { source_->stop(); };

  FdCapture err(2);
  engine_->postConfigurationChange();
  engine_->postConfigurationChange();
  EXPECT_EQ(linesOf(err.finish()),
            (Lines{"PAVREL_DEBUG: microphone engine changed, restarting",
                   "PAVREL_DEBUG: microphone restart attempt 1 failed: device busy"}));
  EXPECT_EQ(pauses_, 1);
  EXPECT_FALSE(engine_->isRunning());
}

// The host ends capture from another thread just as a restart brings the engine back: the stop
// must win, whichever comes first, and leave no engine running or tap installed behind it.
TEST_F(MicrophoneSourceTest, AStopDuringARestartLeavesTheEngineStopped) {
  FdCapture err(2);
  ASSERT_TRUE(source_->start().ok());
  std::thread stopper;
  engine_->duringStart = [&] {
    engine_->duringStart = nullptr;
    stopper = std::thread([this] { source_->stop(); });
    // Time enough for an unguarded stop() to finish before this start() does.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  engine_->postConfigurationChange();
  stopper.join();
  err.finish();
  EXPECT_FALSE(engine_->isRunning());
  EXPECT_EQ(engine_->calls().back(), "stop");
  engine_->deliver(monoFloat(1024));
  engine_->deliver(monoFloat(1024));
  EXPECT_TRUE(chunks_.empty());
}

}  // namespace
}  // namespace pavrel::system_audio
