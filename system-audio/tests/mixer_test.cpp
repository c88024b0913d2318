/*
 * Feeds the mixer directly and checks the samples it writes and the lines it logs. Samples present
 * on both sides are added at once, with the microphone tripled; a side without a partner is held
 * until it grows past a limit, then written alone. Each test goes through mix(), which drains the
 * mixer before reading the result.
 */
#include "mixer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/fd_capture.h"

namespace pavrel::system_audio {
namespace {

using testing::FdCapture;

PcmChunk samplesOf(const std::string& bytes) {
  PcmChunk samples(bytes.size() / 2);
  // An empty capture skips the copy, since the pointers of empty buffers may be null.
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Feeds a fresh mixer, waits for it, and returns what it wrote to stdout and stderr.
struct MixRun {
  PcmChunk out;
  std::string err;
  int64_t chunks = 0;
};

// The order matters: captures open before anything can write, the mixer is drained and destroyed,
// and the output is flushed before the count and the captured text are read.
template <typename Feed>
MixRun mix(Feed feed) {
  FdCapture out(1);
  FdCapture err(2);
  auto output = std::make_shared<PcmOutput>(1, 16000);
  {
    Mixer mixer(output);
    feed(mixer);
    mixer.waitUntilDrained();
  }
  output->flush();
  const int64_t chunks = output->chunksWritten();
  return {samplesOf(out.finish()), err.finish(), chunks};
}

TEST(Mixer, AddsWithGainsAndSaturates) {
  struct Case {
    PcmChunk system, mic, expected;
  };
  // In the first case 3 * 20000 - 1000 = 59000 clamps to 32767; in the second -20000 - 15000
  // clamps to -32768.
  const std::vector<Case> cases = {
      {{1000, -1000}, {100, 20000}, {1300, 32767}},
      {{-20000}, {-5000}, {-32768}},
      {{0}, {-1}, {-3}},
      {{32767, -32768}, {0, 0}, {32767, -32768}},
  };
  for (const auto& c : cases) {
    const MixRun run = mix([&](Mixer& m) {
      m.addSystem(c.system);
      m.addMic(c.mic);
    });
    EXPECT_EQ(run.out, c.expected);
  }
}

TEST(Mixer, CountsMixedRunsWithTheirSizes) {
  const MixRun run = mix([](Mixer& m) {
    for (int i = 0; i < 100; ++i) {
      m.addSystem(PcmChunk(160, 1));
      m.addMic(PcmChunk(160, 1));
    }
  });
  EXPECT_EQ(run.out.size(), 16000u);
  EXPECT_EQ(run.out.front(), 4);
  // All 100 runs are counted, but only the first three and the hundredth are logged.
  EXPECT_EQ(run.err,
            "PAVREL_DEBUG: mixed wrote pcm chunk #1 samples=160\n"
            "PAVREL_DEBUG: mixed wrote pcm chunk #2 samples=160\n"
            "PAVREL_DEBUG: mixed wrote pcm chunk #3 samples=160\n"
            "PAVREL_DEBUG: mixed wrote pcm chunk #100 samples=160\n");
  EXPECT_EQ(run.chunks, 100);
}

TEST(Mixer, LoneSystemSideGoesOutOnlyBeyondTheLimit) {
  MixRun run = mix([](Mixer& m) { m.addSystem(PcmChunk(8000, 7)); });
  // Exactly 8000 samples still wait, and destroying the mixer does not write them; one more sample
  // releases all 8001.
  EXPECT_TRUE(run.out.empty());

  run = mix([](Mixer& m) {
    m.addSystem(PcmChunk(8000, 7));
    m.addSystem(PcmChunk(1, 9));
    m.addMic(PcmChunk(5, 1));  // finds the system side empty: waits, nothing written
  });
  ASSERT_EQ(run.out.size(), 8001u);
  EXPECT_EQ(run.out.front(), 7);
  EXPECT_EQ(run.out.back(), 9);
  EXPECT_EQ(run.err, "");  // written alone: not counted
  EXPECT_EQ(run.chunks, 0);
}

TEST(Mixer, LoneMicSideIsTripledAndClamped) {
  PcmChunk mic(9000, 100);
  mic[1] = 20000;
  const MixRun run = mix([&](Mixer& m) { m.addMic(mic); });
  ASSERT_EQ(run.out.size(), 9000u);
  EXPECT_EQ(run.out[0], 300);
  EXPECT_EQ(run.out[1], 32767);
  EXPECT_EQ(run.err, "");
}

TEST(Mixer, UnmatchedRemainderWaits) {
  const MixRun run = mix([](Mixer& m) {
    m.addSystem(PcmChunk(300, 1));
    m.addMic(PcmChunk(100, 1));
  });
  // The 200 system samples left over are below the limit, so they stay held.
  EXPECT_EQ(run.out.size(), 100u);
  EXPECT_EQ(run.err, "PAVREL_DEBUG: mixed wrote pcm chunk #1 samples=100\n");
}

}  // namespace
}  // namespace pavrel::system_audio
