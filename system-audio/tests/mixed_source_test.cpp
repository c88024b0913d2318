/*
 * Runs the system tap and the microphone through the mixed source with fake devices, and checks
 * its settings, its start order and the samples that reach descriptor 1. Settings come from the
 * environment when the source is built, so each test sets its variables and opens its stderr
 * capture before calling build(). After start(), a test plays the part of both devices by
 * delivering buffers with matching positions, then reads the mixed bytes back from the captured
 * descriptor.
 */
#include "mixed_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "testing/fake_audio_engine.h"
#include "testing/fake_audio_hardware.h"
#include "testing/fd_capture.h"
#include "testing/scoped_env.h"

namespace pavrel::system_audio {
namespace {

using testing::FakeAudioEngine;
using testing::FakeAudioHardware;
using testing::FdCapture;
using testing::ScopedEnv;

// A mixed source over doubles that deliver 16-bit mono at the output rate, so samples pass
// the converters unchanged.
struct MixedRig {
  ScopedEnv rate{"PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", std::nullopt};
  std::shared_ptr<FakeAudioHardware> hardware = std::make_shared<FakeAudioHardware>();
  // Null until build(), then a borrowed pointer: the microphone source owns the engine, so it is
  // valid only as long as that source lives.
  FakeAudioEngine* engine = nullptr;
  // Writes to whatever descriptor 1 is when a chunk is written.
  std::shared_ptr<PcmOutput> output = std::make_shared<PcmOutput>(1, 16000);
  std::unique_ptr<MixedSource> source;

  // Kept apart from construction so that a test can script hardware failures and start capturing
  // first; building the source already prints the settings line.
  void build() {
    hardware->streamFormat = FakeAudioHardware::int16Mono(16000);
    auto fakeEngine = std::make_unique<FakeAudioEngine>();
    fakeEngine->inputFormat = {audio::CommonFormat::Int16, 16000, 1, true};
    engine = fakeEngine.get();
    // Restart work runs inline and the pause does nothing, so the microphone side adds no thread
    // or delay of its own here.
    auto mic = MicrophoneSource::create(
        std::move(fakeEngine), [](std::function<void()> work) { work(); }, [] {});
    source =
        std::make_unique<MixedSource>(std::make_shared<ProcessTapSource>(hardware), mic, output);
  }
};

TEST(MixedSource, ReadsItsSettingsOnceAndSaysWhatItUses) {
  struct Case {
    std::optional<std::string> aec, tail;
    const char* line;
  };
  // Only the exact value "0" turns cancellation off; "false" and an empty string leave it on. A
  // tail must parse as a whole: "12ab" falls back to 2048 rather than becoming 12, while a leading
  // plus is accepted.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "PAVREL_DEBUG: mixed AEC enabled=true tail=2048\n"},
      {"0", std::nullopt, "PAVREL_DEBUG: mixed AEC enabled=false tail=2048\n"},
      {"false", std::nullopt, "PAVREL_DEBUG: mixed AEC enabled=true tail=2048\n"},
      {"", "4096", "PAVREL_DEBUG: mixed AEC enabled=true tail=4096\n"},
      {std::nullopt, "12ab", "PAVREL_DEBUG: mixed AEC enabled=true tail=2048\n"},
      {std::nullopt, "", "PAVREL_DEBUG: mixed AEC enabled=true tail=2048\n"},
      {std::nullopt, "+1024", "PAVREL_DEBUG: mixed AEC enabled=true tail=1024\n"},
  };
  for (const Case& c : cases) {
    ScopedEnv aec("PAVREL_AEC", c.aec);
    ScopedEnv tail("PAVREL_AEC_TAIL", c.tail);
    MixedRig rig;
    FdCapture err(2);
    rig.build();
    EXPECT_EQ(err.finish(), c.line) << c.aec.value_or("unset") << " " << c.tail.value_or("unset");
  }
}

// The longest tail is two seconds at the output rate; a value that does not parse is the
// default, which always fits.
TEST(MixedSource, EchoTailsOutsideOneSampleToTwoSecondsAreRefused) {
  // The limit follows the rate: 2 * 16000 = 32000 passes and 32001 does not, while at 48000 the
  // edge moves to 96000. Zero and negative numbers do parse, so they are refused instead of being
  // replaced by the default as "abc" is.
  const struct {
    const char* rate;
    const char* tail;
    bool usable;
  } cases[] = {
      {nullptr, "1", true},      {nullptr, "32000", true},       {nullptr, "32001", false},
      {"48000", "96000", true},  {"48000", "96001", false},      {nullptr, "0", false},
      {nullptr, "-2048", false}, {nullptr, "2147483647", false}, {nullptr, "abc", true},
      {"8000", nullptr, true},
  };
  for (const auto& c : cases) {
    ScopedEnv rate("PAVREL_SYSTEM_AUDIO_SAMPLE_RATE",
                   c.rate ? std::optional<std::string>(c.rate) : std::nullopt);
    ScopedEnv tail("PAVREL_AEC_TAIL", c.tail ? std::optional<std::string>(c.tail) : std::nullopt);
    const Status status = checkEchoTail();
    EXPECT_EQ(status.ok(), c.usable)
        << (c.rate ? c.rate : "16000") << " " << (c.tail ? c.tail : "");
    if (!status.ok()) {
      // The message has to name the variable and repeat the value as it was given.
      EXPECT_NE(status.error().description.find(std::string("PAVREL_AEC_TAIL=") + c.tail),
                std::string::npos);
    }
  }
}

TEST(MixedSource, StartsTheTapFirstAndStopsAtTheFirstFailure) {
  {
    MixedRig rig;
    rig.hardware->failures["createProcessTap"] = -6;
    FdCapture err(2);
    rig.build();
    const Status started = rig.source->start();
    err.finish();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().description, "AudioHardwareCreateProcessTap failed (-6)");
    // No call at all, not even for the input format: the microphone is left untouched once the tap
    // has failed.
    EXPECT_TRUE(rig.engine->calls().empty());
  }
  {
    MixedRig rig;
    FdCapture err(2);
    rig.build();
    // Has to follow build(), which creates the engine.
    rig.engine->scriptStarts({Error{"PulseAudio", -6, "no microphone"}});
    const Status started = rig.source->start();
    err.finish();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().description, "no microphone");
    // The tap keeps running; the entry ends the process right after.
    EXPECT_TRUE(rig.hardware->running);
  }
}

TEST(MixedSource, WritesSystemPlusThreeTimesTheMicrophoneInFramesOf160) {
  // With cancellation off the microphone samples reach the mixer unaltered, which makes the exact
  // sum predictable: 1000 + 3 * 100 = 1300.
  ScopedEnv aec("PAVREL_AEC", "0");
  MixedRig rig;
  FdCapture err(2);
  rig.build();
  FdCapture out(1);
  ASSERT_TRUE(rig.source->start().ok());

  std::vector<int16_t> far(160, 1000);
  // One channel and 320 bytes, which is 160 samples of two bytes.
  const audio::AudioBuffer farBuffer{1, 320, far.data()};
  auto near = audio::PcmBuffer::create(rig.engine->inputFormat, 160);
  std::fill_n(near->int16ChannelData(), 160, int16_t{100});
  near->setFrameLength(160);
  // The stages hand on two frame pairs at a time, so the last pair or two of a feed may wait for
  // more: six cycles bring out at least three frames.
  for (int i = 0; i < 6; ++i) {
    // Both sides get the same position in each cycle, so their frames cover the same stretch of
    // time and can be paired.
    rig.hardware->runIOCycle({&farBuffer, 1}, {i * 160});
    rig.engine->deliver(*near, {i * 160});
  }

  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Output may arrive after the feeding loop has returned, so this polls until three frames (960
  // bytes) are there. The deadline only bounds a failing run.
  while ((bytes = out.contents()).size() < 3 * 320 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out.finish();
  const std::string lines = err.finish();
  ASSERT_GE(bytes.size(), 3u * 320);
  // Six frames were fed to each side, so more than 1920 bytes would mean something was written
  // twice or unpaired.
  ASSERT_LE(bytes.size(), 6u * 320);
  ASSERT_EQ(bytes.size() % 320, 0u);
  std::vector<int16_t> mixed(bytes.size() / 2);
  std::memcpy(mixed.data(), bytes.data(), bytes.size());
  EXPECT_EQ(mixed, std::vector<int16_t>(mixed.size(), 1300));
  EXPECT_NE(lines.find("PAVREL_DEBUG: mixed wrote pcm chunk #1 samples=160\n"), std::string::npos)
      << lines;
}

}  // namespace
}  // namespace pavrel::system_audio
