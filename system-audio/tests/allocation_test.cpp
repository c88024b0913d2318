// Counts heap allocations on the audio paths once they run: every operator new in this binary
// goes through the counter below, from whatever thread. Each path is warmed up first (buffers
// grow to their working size then), and must then carry seconds of audio without allocating.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "audio/system_mix.h"
#include "microphone_source.h"
#include "mixed_source.h"
#include "pcm_output.h"
#include "process_tap_source.h"
#include "testing/fake_audio_engine.h"
#include "testing/fake_audio_hardware.h"
#include "testing/fd_capture.h"
#include "testing/scoped_env.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* allocate(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace pavrel::system_audio {
namespace {

using testing::FakeAudioEngine;
using testing::FakeAudioHardware;
using testing::ScopedEnv;

// Allocations made between construction and count(), on any thread.
class AllocationCount {
 public:
  AllocationCount() {
    allocations = 0;
    counting = true;
  }
  ~AllocationCount() { counting = false; }
  long count() {
    counting = false;
    return allocations.load();
  }
};

int devNull() {
  return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// 10 ms of 48 kHz float stereo noise per cycle, a different stretch each time.
class TapCycles {
 public:
  explicit TapCycles(size_t cycles) : samples_(cycles * 960) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    for (float& s : samples_) s = noise(random);
  }
  audio::AudioBuffer cycle(size_t n) {
    return {2, 960 * sizeof(float), samples_.data() + (n % (samples_.size() / 960)) * 960};
  }

 private:
  std::vector<float> samples_;
};

class AllocationTest : public ::testing::Test {
 protected:
  ScopedEnv rate_{"PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", std::nullopt};
  ScopedEnv aec_{"PAVREL_AEC", std::nullopt};
  ScopedEnv delay_{"PAVREL_AEC_DELAY", std::nullopt};
  testing::FdCapture err_{2};
  int null_ = devNull();
  std::shared_ptr<PcmOutput> output_ = std::make_shared<PcmOutput>(null_, 16000);
  ~AllocationTest() override {
    output_.reset();
    close(null_);
  }
};

TEST_F(AllocationTest, SystemModeCyclesAllocateNothing) {
  auto hardware = std::make_shared<FakeAudioHardware>();
  ProcessTapSource source(hardware, output_);
  ASSERT_TRUE(source.start().ok());
  TapCycles cycles(100);
  auto run = [&](size_t from, size_t count) {
    for (size_t n = from; n < from + count; ++n) {
      const audio::AudioBuffer buffer = cycles.cycle(n);
      hardware->runIOCycle({&buffer, 1});
    }
    output_->flush();
  };
  run(0, 100);
  AllocationCount counted;
  run(100, 1000);  // ten seconds
  EXPECT_EQ(counted.count(), 0);
  EXPECT_EQ(output_->chunksWritten(), 1100);
  source.stop();
}

TEST_F(AllocationTest, MicrophoneBuffersAllocateNothing) {
  auto engine = std::make_unique<FakeAudioEngine>();
  FakeAudioEngine* fake = engine.get();
  fake->inputFormat = {audio::CommonFormat::Float32, 48000, 1, true};
  auto mic = MicrophoneSource::create(
      std::move(engine), [](std::function<void()> work) { work(); }, [] {});
  mic->setOnPcm([output = output_](std::span<const int16_t> chunk, int64_t) {
    output->write(chunk, PcmOutput::Label::Mic);
  });
  ASSERT_TRUE(mic->start().ok());
  auto buffer = audio::PcmBuffer::create(fake->inputFormat, 1024);
  auto* data = static_cast<float*>(buffer->buffers()[0].data);
  for (uint32_t i = 0; i < 1024; ++i) data[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));
  buffer->setFrameLength(1024);
  for (int i = 0; i < 50; ++i) fake->deliver(*buffer);
  output_->flush();
  AllocationCount counted;
  for (int i = 0; i < 500; ++i) fake->deliver(*buffer);  // ten seconds
  output_->flush();
  EXPECT_EQ(counted.count(), 0);
  mic->stop();
}

// The whole mixed path with the canceller and its delay stage: the far side is noise, the
// microphone hears it 30 ms later (so the delay is found and followed), paced near real time so
// that every stage keeps up as it does live.
TEST_F(AllocationTest, MixedModeFramesAllocateNothing) {
  auto hardware = std::make_shared<FakeAudioHardware>();
  hardware->streamFormat = FakeAudioHardware::int16Mono(16000);
  auto engine = std::make_unique<FakeAudioEngine>();
  FakeAudioEngine* fake = engine.get();
  fake->inputFormat = {audio::CommonFormat::Int16, 16000, 1, true};
  auto mic = MicrophoneSource::create(
      std::move(engine), [](std::function<void()> work) { work(); }, [] {});
  MixedSource source(std::make_shared<ProcessTapSource>(hardware), mic, output_);
  ASSERT_TRUE(source.start().ok());

  constexpr size_t kSeconds = 12;
  std::vector<int16_t> far(kSeconds * 16000 + 480);
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0, 3000);
  for (auto& s : far) s = static_cast<int16_t>(std::clamp(noise(random), -32000.0f, 32000.0f));
  auto near = audio::PcmBuffer::create(fake->inputFormat, 160);
  auto run = [&](size_t from, size_t count) {
    for (size_t n = from; n < from + count; ++n) {
      const audio::AudioBuffer farBuffer{1, 320, far.data() + 480 + n * 160};
      hardware->runIOCycle({&farBuffer, 1});
      std::copy_n(far.data() + n * 160, 160, near->int16ChannelData());  // 30 ms late
      near->setFrameLength(160);
      fake->deliver(*near);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Everything handed on has been written once the output stops moving.
    for (int64_t last = -1; last != output_->chunksWritten();) {
      last = output_->chunksWritten();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  };
  run(0, 500);  // five seconds: the delay is found and the buffers reach their size
  AllocationCount counted;
  run(500, 700);
  EXPECT_EQ(counted.count(), 0);
  source.stop();
}

TEST(Allocation, TheSystemMixAllocatesNothingPerCycle) {
  // Its inputs read their shared drift every cycle.
  audio::SystemMix mix(audio::MixInputSettings{}, std::make_shared<audio::InputDrifts>());
  mix.addInput(1);
  mix.addInput(2);
  const std::vector<float> delivery(2 * 481, 0.1f);
  std::vector<float> cycle(mix.cycleSamples());
  auto run = [&](int cycles) {
    for (int n = 0; n < cycles; ++n) {
      mix.push(1, {delivery.data(), 2 * 480});
      // A second device about 100 ppm fast: one frame more every 22 cycles.
      mix.push(2, {delivery.data(), size_t{n % 22 == 0 ? 2 * 481u : 2 * 480u}});
      mix.render(cycle);
    }
  };
  run(6000);
  AllocationCount counted;
  run(60000);  // ten minutes
  EXPECT_EQ(counted.count(), 0);
}

}  // namespace
}  // namespace pavrel::system_audio
