/*
 * Feeds the echo canceller far and near samples in awkward amounts and checks which frame pairs
 * come out, what stays buffered and what is trimmed or filled with silence. Chunks go in through
 * addFar() and addNear(); the canceller cuts them into frames and hands each pair to onFrame on
 * its own queue, where the fixture copies it into a list. Tests therefore call waitUntilDrained()
 * or bufferedSamples() before they read that list. Most inputs are numbered ramps, so a frame's
 * first value tells which samples it was cut from.
 */
#include "echo_canceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

#include "testing/scoped_env.h"

namespace pavrel::system_audio {
namespace {

using testing::ScopedEnv;

// Holds copies, as the spans given to onFrame don't own their samples.
struct FramePair {
  PcmChunk far, near;
};

// A canceller whose frame pairs are collected; every test starts from a known environment.
class EchoCancellerTest : public ::testing::Test {
 protected:
  // The callback captures the fixture, so the canceller must be destroyed before it; a local
  // variable in the test body is. With cancelling off, the default here, near frames come out
  // unchanged and can be compared with the input.
  std::unique_ptr<EchoCanceller> make(int64_t rate = 16000, bool enabled = false) {
    auto aec = std::make_unique<EchoCanceller>(rate, 2048, enabled);
    aec->onFrame = [this](std::span<const int16_t> far, std::span<const int16_t> near) {
      // only ever on the canceller's queue
      frames.push_back({PcmChunk(far.begin(), far.end()), PcmChunk(near.begin(), near.end())});
    };
    return aec;
  }

  ScopedEnv align_{"PAVREL_AEC_ALIGN", std::nullopt};
  ScopedEnv thresh_{"PAVREL_AEC_ALIGN_THRESH", std::nullopt};
  ScopedEnv delay_{"PAVREL_AEC_DELAY", std::nullopt};
  // Has no lock: it is filled on the canceller's queue, so read it only once that queue has caught
  // up.
  std::vector<FramePair> frames;
};

// Samples that say where they came from: ramp(n, 1000) = 1000, 1001, ...
PcmChunk ramp(size_t count, int start = 1) {
  // Counting from 1 by default keeps real samples apart from the zeros used as silence.
  PcmChunk samples(count);
  std::iota(samples.begin(), samples.end(), static_cast<int16_t>(start));
  return samples;
}

TEST_F(EchoCancellerTest, SizesFollowTheSampleRate) {
  struct Case {
    int64_t rate, frame, starve, threshold, target;
  };
  // The frame is 10 ms but at least 80 samples, and the starvation limit 500 ms but at least a
  // frame. Threshold and target match 100 ms and 10 ms counted in whole kilohertz, with no
  // minimum: 7000 Hz gives 700 and 70, while 100 Hz gives 0 for both.
  for (const Case& c :
       {Case{16000, 160, 8000, 1600, 160}, Case{48000, 480, 24000, 4800, 480},
        Case{8000, 80, 4000, 800, 80}, Case{7000, 80, 3500, 700, 70}, Case{100, 80, 80, 0, 0}}) {
    EchoCanceller aec(c.rate, 2048, true);
    EXPECT_EQ(aec.frame(), c.frame) << c.rate;
    EXPECT_EQ(aec.starveLimit(), c.starve) << c.rate;
    EXPECT_EQ(aec.alignThreshold(), c.threshold) << c.rate;
    EXPECT_EQ(aec.alignTarget(), c.target) << c.rate;
    EXPECT_TRUE(aec.hasEchoState());
  }
}

TEST_F(EchoCancellerTest, AlignmentSettingsFromTheEnvironment) {
  // Only the exact text "0" turns alignment off; "00", "no" and an empty value leave it on.
  const std::vector<std::pair<std::optional<std::string>, bool>> alignCases = {
      {std::nullopt, true}, {"0", false}, {"", true}, {"false", true}, {"no", true}, {"00", true}};
  for (const auto& [text, expected] : alignCases) {
    ScopedEnv env("PAVREL_AEC_ALIGN", text);
    EXPECT_EQ(EchoCanceller(16000, 2048, false).align(), expected) << text.value_or("unset");
  }
  // The whole text must be an integer that fits, with an optional sign; otherwise the default of
  // 1600 stays. Zero and negative values are taken as they are.
  const std::vector<std::pair<std::optional<std::string>, int64_t>> thresholdCases = {
      {std::nullopt, 1600}, {"800", 800}, {" 800", 1600},
      {"800ms", 1600},      {"", 1600},   {"+7", 7},
      {"-5", -5},           {"0", 0},     {"99999999999999999999", 1600}};
  for (const auto& [text, expected] : thresholdCases) {
    ScopedEnv env("PAVREL_AEC_ALIGN_THRESH", text);
    EXPECT_EQ(EchoCanceller(16000, 2048, false).alignThreshold(), expected)
        << text.value_or("unset");
  }
}

TEST_F(EchoCancellerTest, PairsFramesAcrossUnrelatedChunkSizes) {
  auto aec = make();
  const PcmChunk far = ramp(1000, 1);
  const PcmChunk near = ramp(1000, 5000);
  // The far side goes in first and leads by 1000 samples, below both the alignment threshold of
  // 1600 and the starvation limit of 8000, so nothing is trimmed or padded. 1000 samples make six
  // frames of 160 and leave 40.
  for (size_t i = 0; i < 1000; i += 170)
    aec->addFar({far.data() + i, std::min<size_t>(170, 1000 - i)});
  for (size_t i = 0; i < 1000; i += 333)
    aec->addNear({near.data() + i, std::min<size_t>(333, 1000 - i)});
  aec->waitUntilDrained();
  ASSERT_EQ(frames.size(), 6u);
  for (size_t f = 0; f < frames.size(); ++f) {
    EXPECT_EQ(frames[f].far, PcmChunk(far.begin() + f * 160, far.begin() + (f + 1) * 160));
    EXPECT_EQ(frames[f].near, PcmChunk(near.begin() + f * 160, near.begin() + (f + 1) * 160));
  }
  EXPECT_EQ(aec->bufferedSamples(), std::make_pair(size_t{40}, size_t{40}));
}

TEST_F(EchoCancellerTest, TrimsAFarLeadOnlyWhenTheNearSideHoldsAFrame) {
  auto aec = make();
  aec->addFar(ramp(2000));
  aec->addNear(ramp(100, 9000));  // less than a frame: nothing is trimmed
  EXPECT_EQ(aec->bufferedSamples(), std::make_pair(size_t{2000}, size_t{100}));
  aec->addNear(ramp(100, 9100));  // now 200: lead 1800 > 1600, trimmed to 160
  aec->waitUntilDrained();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].far.front(), 1 + 1640);  // the oldest 1640 far samples went
  EXPECT_EQ(frames[0].near.front(), 9000);
  // Far: 2000 - 1640 trimmed - 160 sent = 200. Near: 200 - 160 sent = 40.
  EXPECT_EQ(aec->bufferedSamples(), std::make_pair(size_t{200}, size_t{40}));
}

TEST_F(EchoCancellerTest, NoTrimmingWhenAlignmentIsOff) {
  ScopedEnv off("PAVREL_AEC_ALIGN", "0");
  auto aec = make();
  aec->addFar(ramp(2000));
  aec->addNear(ramp(200, 9000));
  aec->waitUntilDrained();
  ASSERT_EQ(frames.size(), 1u);
  // The same amounts as in the trimming test, but the oldest far sample is still the first one
  // out.
  EXPECT_EQ(frames[0].far.front(), 1);
}

TEST_F(EchoCancellerTest, SilentFarSideLetsNearFramesOutBeyondTheStarvationLimit) {
  auto aec = make(16000, true);
  aec->addNear(PcmChunk(8000, 100));
  // Exactly 8000 samples are still within the limit, so nothing may leave yet.
  EXPECT_EQ(aec->bufferedSamples().second, 8000u);
  EXPECT_TRUE(frames.empty());
  aec->addNear(PcmChunk(480, 100));
  aec->waitUntilDrained();
  ASSERT_EQ(frames.size(), 3u);  // 8480 → at most 8000 left, in whole frames
  for (const auto& pair : frames) {
    EXPECT_EQ(pair.far, PcmChunk(160, 0));
    // Only the size is checked, since the enabled canceller may alter the samples.
    EXPECT_EQ(pair.near.size(), 160u);
  }
  EXPECT_EQ(aec->bufferedSamples().second, 8000u);
}

TEST_F(EchoCancellerTest, SilentNearSideSendsFarFramesWithSilenceAndNoCancelling) {
  auto aec = make(16000, true);
  // 8160 is one frame above the limit of 8000, so a single frame leaves.
  aec->addFar(ramp(8160));
  aec->waitUntilDrained();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].far, ramp(160));
  EXPECT_EQ(frames[0].near, PcmChunk(160, 0));
}

// A dead microphone that left part of a frame behind must not let the far side grow for the
// rest of the run: the partial frame is completed with silence and the far side then drains
// like a starved one. Nothing real is lost.
TEST_F(EchoCancellerTest, StalledPartialFrameKeepsTheOtherSideBoundedForAnHour) {
  auto aec = make();
  aec->addNear(ramp(50, 20000));
  const PcmChunk chunk = ramp(1600);
  size_t farTotal = 0;
  for (int i = 0; i < 36000; ++i) {  // one hour at 16 kHz in 100 ms chunks
    aec->addFar(chunk);
    farTotal += chunk.size();
    // Paced as a capture thread is: the queue keeps up, so its input ring never overflows.
    if (i % 20 == 19) aec->waitUntilDrained();
  }
  const auto [far, near] = aec->bufferedSamples();
  EXPECT_LE(far, 8000u);
  EXPECT_EQ(near, 0u);
  // 36000 chunks of 1600 are 57,600,000 far samples, and each must be either sent or still
  // buffered. A trimmed lead would break this sum.
  EXPECT_EQ(frames.size() * 160 + far, farTotal);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(PcmChunk(frames[0].near.begin(), frames[0].near.begin() + 50), ramp(50, 20000));
  // The 50 real samples are followed by 110 zeros, which complete the frame of 160.
  EXPECT_EQ(PcmChunk(frames[0].near.begin() + 50, frames[0].near.end()), PcmChunk(110, 0));
  EXPECT_EQ(frames[0].far, ramp(160));

  const size_t before = frames.size();
  aec->addNear(ramp(160, 30000));  // the microphone is back: pairing resumes
  aec->waitUntilDrained();
  // One near frame alone is far below the starvation limit, so it can leave at once only because
  // far samples are still waiting for it.
  EXPECT_EQ(frames.size(), before + 1);
  EXPECT_EQ(frames.back().near, ramp(160, 30000));
}

TEST_F(EchoCancellerTest, PartialFrameBelowTheLimitWaitsThenAlignmentResumes) {
  auto aec = make();
  aec->addNear(ramp(50, 20000));
  aec->addFar(ramp(2000));
  // A near lag of 1950 exceeds the threshold, yet nothing moves: the near side lacks a whole
  // frame, and 2000 far samples are too few to count as starvation.
  EXPECT_EQ(aec->bufferedSamples(), std::make_pair(size_t{2000}, size_t{50}));
  aec->addNear(ramp(110, 20050));
  aec->waitUntilDrained();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].far.front(), 1 + 1680);  // lead 1840 trimmed to 160
  EXPECT_EQ(frames[0].near, ramp(160, 20000));
}

TEST_F(EchoCancellerTest, DisabledCancellerPassesNearFramesThrough) {
  auto aec = make(16000, false);
  EXPECT_FALSE(aec->hasEchoState());
  aec->addFar(ramp(160));
  aec->addNear(ramp(160, 700));
  aec->waitUntilDrained();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].near, ramp(160, 700));
}

TEST_F(EchoCancellerTest, EnabledCancellerChangesTheNearFrame) {
  auto aec = make(16000, true);
  PcmChunk far(1600), near(1600);
  for (size_t i = 0; i < far.size(); ++i) {
    far[i] = static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) * 0.086));
    // The near side is pure echo at half the level, so cancelling has something to remove.
    near[i] = static_cast<int16_t>(far[i] / 2);
  }
  aec->addFar(far);
  aec->addNear(near);
  aec->waitUntilDrained();
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames[9].far, PcmChunk(far.end() - 160, far.end()));
  // Checks only that the last frame was changed, not by how much.
  EXPECT_NE(frames[9].near, PcmChunk(near.end() - 160, near.end()));
}

TEST_F(EchoCancellerTest, ProcessSyncCutsWholeFrames) {
  EchoCanceller aec(16000, 2048, true);
  // The shorter input decides: 990 samples hold six whole frames, so 960 come back and the rest is
  // cut off. In the next call 159 far samples hold none. No onFrame is set, as the result is
  // returned directly.
  EXPECT_EQ(aec.processSync(PcmChunk(1000, 0), PcmChunk(990, 0)).size(), 960u);
  EXPECT_TRUE(aec.processSync(PcmChunk(159, 0), PcmChunk(500, 0)).empty());
  EchoCanceller passThrough(16000, 2048, false);
  EXPECT_EQ(passThrough.processSync(ramp(400), ramp(330, 50)), ramp(320, 50));
}

TEST_F(EchoCancellerTest, FeedsFromTwoThreadsAtOnce) {
  auto aec = make(16000, false);
  std::thread farFeeder([&] {
    // Both threads feed 25500 samples, 150 × 170 and 75 × 340. The values 1 and 2 are non-zero, so
    // the counts below can tell them from silence.
    for (int i = 0; i < 150; ++i) aec->addFar(PcmChunk(170, 1));
  });
  std::thread nearFeeder([&] {
    for (int i = 0; i < 75; ++i) aec->addNear(PcmChunk(340, 2));
  });
  farFeeder.join();
  nearFeeder.join();
  const auto [far, near] = aec->bufferedSamples();
  // Whatever the interleaving, every real near sample comes out once (silence fills in for a
  // starved side), and far samples come out at most once (alignment may trim a lead).
  auto real = [](const PcmChunk& frame) {
    return static_cast<size_t>(
        std::count_if(frame.begin(), frame.end(), [](int16_t s) { return s != 0; }));
  };
  size_t nearOut = 0, farOut = 0;
  for (const auto& pair : frames) {
    nearOut += real(pair.near);
    farOut += real(pair.far);
  }
  EXPECT_EQ(nearOut + near, 25500u);
  EXPECT_LE(farOut + far, 25500u);
}

TEST_F(EchoCancellerTest, ReleaseDropsBufferedSamplesWithoutFurtherCallbacks) {
  // Shared with the callback, so the counter outlives the canceller and a late call would be
  // counted instead of touching a dead variable.
  auto calls = std::make_shared<std::atomic<int>>(0);
  {
    EchoCanceller aec(16000, 2048, true);
    aec.onFrame = [calls](std::span<const int16_t>, std::span<const int16_t>) { ++*calls; };
    for (int i = 0; i < 500; ++i) {
      aec.addFar(PcmChunk(160, 1));
      aec.addNear(PcmChunk(160, 1));
    }
  }
  // How many pairs got out before the release depends on timing, so only the limit of 500 fed
  // pairs is checked. The pause gives a stray callback time to show up.
  const int atRelease = calls->load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls->load(), atRelease);
  EXPECT_LE(atRelease, 500);
}

}  // namespace
}  // namespace pavrel::system_audio
