/*
 * Drives the tap source against fake audio hardware that logs its calls and can be told to fail.
 * Starting builds a chain of tap, aggregate device, stream format and IO proc, and release undoes
 * it in reverse. Once started, a simulated IO cycle carries float stereo into the source, which
 * converts it and hands 16-bit chunks either to the shared output or to a callback. Output is
 * queued, so the tests flush it before reading what was captured.
 */
#include "process_tap_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "testing/fake_audio_hardware.h"
#include "testing/fd_capture.h"
#include "testing/scoped_env.h"

namespace pavrel::system_audio {
namespace {

using testing::FakeAudioHardware;
using testing::FdCapture;
using testing::ScopedEnv;
using Calls = std::vector<std::string>;

// `frames` frames of interleaved float stereo holding a quiet sine.
std::vector<float> stereoCycle(size_t frames) {
  // Both channels carry the same value, and the phase begins at zero for each buffer.
  std::vector<float> samples(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    samples[2 * i] = samples[2 * i + 1] = 0.25f * std::sin(0.05f * static_cast<float>(i));
  }
  return samples;
}

// The byte count is separate from the vector's size so that a test can present a buffer that ends
// inside a frame.
void runCycle(FakeAudioHardware& hardware, std::vector<float>& samples, uint32_t byteCount) {
  const audio::AudioBuffer buffer{2, byteCount, samples.data()};
  hardware.runIOCycle({&buffer, 1});
}

class ProcessTapSourceTest : public ::testing::Test {
 protected:
  // Unsets the variable for the test, so a value in the caller's environment can't change the
  // expected 16 kHz output.
  ScopedEnv rate_{"PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", std::nullopt};
  std::shared_ptr<FakeAudioHardware> hardware_ = std::make_shared<FakeAudioHardware>();
};

TEST_F(ProcessTapSourceTest, StartsInOrderAndWritesEachCycleAsOneChunk) {
  auto output = std::make_shared<PcmOutput>(1, 16000);
  ProcessTapSource source(hardware_, output);
  FdCapture err(2);
  ASSERT_TRUE(source.start().ok());
  EXPECT_EQ(err.finish(), "PAVREL_DEBUG: tap input=48000.0Hz ch=2\n");
  // The order matters: the aggregate names the tap by its UUID, and the format must be known
  // before the IO proc can convert anything.
  EXPECT_EQ(hardware_->calls, (Calls{"createProcessTap", "createAggregateDevice",
                                     "getInputStreamFormat", "createIOProcID", "deviceStart"}));

  const auto& tap = hardware_->lastTap;
  EXPECT_TRUE(tap.excludedProcesses.empty());
  EXPECT_TRUE(tap.stereoMixdown);
  EXPECT_TRUE(tap.isPrivate);
  EXPECT_EQ(tap.muteBehavior, 0);
  // A UUID in text form has groups of 8, 4, 4, 4 and 12 digits, which puts dashes at 8, 13, 18 and
  // 23. Only uppercase hexadecimal is accepted here.
  ASSERT_EQ(tap.uuid.size(), 36u);
  for (size_t i = 0; i < tap.uuid.size(); ++i) {
    const char c = tap.uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? c == '-' : (std::isdigit(c) || (c >= 'A' && c <= 'F'))) << tap.uuid;
  }
  const auto& aggregate = hardware_->lastAggregate;
  EXPECT_EQ(aggregate.name, "Pavrel System Audio");
  EXPECT_EQ(aggregate.uid, "com.pavrel.system-audio.aggregate");
  EXPECT_TRUE(aggregate.isPrivate);
  EXPECT_FALSE(aggregate.isStacked);
  EXPECT_TRUE(aggregate.tapAutoStart);
  // The aggregate must list the same UUID the tap was made with, or it would not pick up that tap.
  EXPECT_EQ(aggregate.tapUIDs, Calls{tap.uuid});

  // 512 frames at 48 kHz are about 171 samples at 16 kHz per cycle.
  auto samples = stereoCycle(512);
  FdCapture out(1);
  FdCapture progress(2);
  // A stereo float frame takes 2 * 4 = 8 bytes, so each cycle presents 4096 bytes.
  for (int i = 0; i < 10; ++i) runCycle(*hardware_, samples, 512 * 8);
  output->flush();
  const size_t written = out.finish().size() / 2;
  progress.finish();
  // 5120 input frames at a third of the rate are about 1707 samples; the margin of 40 leaves room
  // for the converter's delay.
  EXPECT_NEAR(static_cast<double>(written), 10 * 512 / 3.0, 40);
  EXPECT_EQ(output->chunksWritten(), 10);

  source.stop();
  EXPECT_TRUE(hardware_->leftNothing());
}

TEST_F(ProcessTapSourceTest, EachFailingStepReportsItsCallAndReleasesWhatWasMade) {
  struct Case {
    const char* failing;
    audio::OSStatus status;
    std::string description;
    Calls cleanup;
  };
  // Two cases have status 0: the call succeeds but yields a format with no ID or no proc ID. Both
  // must count as failures and still report the 0. A failed deviceStart is followed by deviceStop
  // as well as the releases.
  const Case cases[] = {
      {"createProcessTap", -6, "AudioHardwareCreateProcessTap failed (-6)", {}},
      {"createAggregateDevice",
       -2,
       "AudioHardwareCreateAggregateDevice failed (-2)",
       {"destroyProcessTap"}},
      {"getInputStreamFormat",
       -5,
       "read tap stream format failed (-5)",
       {"destroyAggregateDevice", "destroyProcessTap"}},
      {"unusable format",
       0,
       "read tap stream format failed (0)",
       {"destroyAggregateDevice", "destroyProcessTap"}},
      {"createIOProcID",
       1852797029,
       "AudioDeviceCreateIOProcID failed (1852797029)",
       {"destroyAggregateDevice", "destroyProcessTap"}},
      {"no proc id",
       0,
       "AudioDeviceCreateIOProcID failed (0)",
       {"destroyAggregateDevice", "destroyProcessTap"}},
      {"deviceStart",
       -15,
       "AudioDeviceStart failed (-15)",
       {"deviceStop", "destroyIOProcID", "destroyAggregateDevice", "destroyProcessTap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    auto hardware = std::make_shared<FakeAudioHardware>();
    hardware->failures[c.failing] = c.status;
    if (std::string(c.failing) == "unusable format") hardware->streamFormat.formatID = 0;
    hardware->giveNoProcID = std::string(c.failing) == "no proc id";
    ProcessTapSource source(hardware);

    FdCapture err(2);
    const Status started = source.start();
    err.finish();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().domain, "PavrelSystemAudio");
    EXPECT_EQ(started.error().code, c.status);
    EXPECT_EQ(started.error().description, c.description);

    // Takes the log from the first release call to its end, so a setup call made after the failure
    // would show up too. If nothing was released the range is empty, as the first case expects.
    auto failedAt =
        std::find_if(hardware->calls.begin(), hardware->calls.end(), [](const std::string& call) {
          return call.rfind("destroy", 0) == 0 || call == "deviceStop";
        });
    EXPECT_EQ(Calls(failedAt, hardware->calls.end()), c.cleanup);
    EXPECT_TRUE(hardware->leftNothing());
    // The handles must be back at zero, or a later stop() could release them a second time.
    EXPECT_EQ(source.tapID(), 0u);
    EXPECT_EQ(source.aggregateID(), 0u);
    EXPECT_FALSE(source.ioProcID());
  }
}

TEST_F(ProcessTapSourceTest, StopMakesNoCallWhenNothingWasMadeAndReleasesOnlyOnce) {
  {
    ProcessTapSource neverStarted(hardware_);
    // Both this call and the destructor at the end of the scope must leave the hardware untouched.
    neverStarted.stop();
  }
  EXPECT_TRUE(hardware_->calls.empty());

  ProcessTapSource source(hardware_);
  FdCapture err(2);
  ASSERT_TRUE(source.start().ok());
  err.finish();
  // Drops the calls made by start(), so that only those of the two stops are compared.
  hardware_->calls.clear();
  source.stop();
  source.stop();
  EXPECT_EQ(hardware_->calls, (Calls{"deviceStop", "destroyIOProcID", "destroyAggregateDevice",
                                     "destroyProcessTap"}));
}

TEST_F(ProcessTapSourceTest, WithOnPcmChunksGoToTheCallbackOnlyAndPartialFramesAreSkipped) {
  auto output = std::make_shared<PcmOutput>(1, 16000);
  ProcessTapSource source(hardware_, output);
  std::vector<PcmChunk> chunks;
  // The span only views the samples, so the callback copies them to keep them past the call.
  source.onPcm = [&](std::span<const int16_t> chunk, int64_t) {
    chunks.push_back(PcmChunk(chunk.begin(), chunk.end()));
  };
  FdCapture err(2);
  ASSERT_TRUE(source.start().ok());

  auto samples = stereoCycle(480);
  FdCapture out(1);
  // 4 of the 8 bytes a frame needs: no whole frame, hence no chunk and no callback.
  runCycle(*hardware_, samples, 4);  // half a frame
  EXPECT_TRUE(chunks.empty());
  runCycle(*hardware_, samples, 480 * 8);
  runCycle(*hardware_, samples, 480 * 8);
  output->flush();
  // With a callback set the output is bypassed altogether: no bytes arrive and its count stays at
  // zero.
  EXPECT_EQ(out.finish(), "");
  err.finish();
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_EQ(output->chunksWritten(), 0);
}

}  // namespace
}  // namespace pavrel::system_audio
