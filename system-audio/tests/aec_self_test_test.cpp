/*
 * Checks the echo canceller's self-test at three levels: the measurement, fed with simple fake
 * cancellers whose effect is known; the pass limits and the printed line, fed with chosen numbers;
 * and the complete run with the real canceller under different environment settings.
 */
#include "aec_self_test.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/fd_capture.h"
#include "testing/scoped_env.h"

namespace pavrel::system_audio {
namespace {

using testing::FdCapture;
using testing::ScopedEnv;

TEST(AecSelfTest, CancellersThatDoNothingOrEverythingFail) {
  const auto unchanged =
      measureEchoRemoval([](std::span<const int16_t>, std::span<const int16_t> near) {
        return PcmChunk(near.begin(), near.end());
      });
  ASSERT_TRUE(unchanged);
  // The first 27 characters end just after the ERLE value, so the voice ratio is left open here.
  EXPECT_EQ(selfTestMeasurementLine(*unchanged).substr(0, 27), "AEC_SELFTEST: ERLE=0.0dB vo");
  EXPECT_FALSE(selfTestPasses(*unchanged));

  const auto silence =
      measureEchoRemoval([](std::span<const int16_t>, std::span<const int16_t> near) {
        return PcmChunk(near.size(), 0);
      });
  ASSERT_TRUE(silence);
  // Silence removes the echo well enough to clear the 15 dB limit, so it is the voice ratio of 0
  // that makes it fail.
  EXPECT_GT(silence->erle, 15.0);
  EXPECT_EQ(silence->voiceRatio, 0.0);
  EXPECT_FALSE(selfTestPasses(*silence));

  // Output one sample short of the input gives no measurement at all, not a poor one.
  const auto shortOutput =
      measureEchoRemoval([](std::span<const int16_t>, std::span<const int16_t> near) {
        return PcmChunk(near.size() - 1, 0);
      });
  EXPECT_FALSE(shortOutput);
}

TEST(AecSelfTest, ThresholdsAreStrict) {
  struct Case {
    double erle, ratio;
    bool passes;
  };
  // The limits themselves fail: 15.0 dB is rejected and 15.01 accepted, and the ratio must lie
  // strictly between 0.3 and 3.0.
  for (const Case& c : {Case{15.0, 1.0, false}, Case{15.01, 1.0, true}, Case{20, 0.3, false},
                        Case{20, 3.0, false}, Case{20, 0.31, true}, Case{20, 2.99, true}}) {
    EXPECT_EQ(selfTestPasses({c.erle, c.ratio}), c.passes) << c.erle << " " << c.ratio;
  }
  EXPECT_EQ(selfTestMeasurementLine({27.04, 0.996}), "AEC_SELFTEST: ERLE=27.0dB voiceRatio=1.00");
  EXPECT_EQ(selfTestMeasurementLine({-3.26, 12.346}), "AEC_SELFTEST: ERLE=-3.3dB voiceRatio=12.35");
}

TEST(AecSelfTest, RealCancellerPassesWhateverTheEnvironment) {
  std::string baseline;
  for (const char* align : {"1", "0"}) {
    ScopedEnv alignEnv("PAVREL_AEC_ALIGN", align);
    ScopedEnv thresh("PAVREL_AEC_ALIGN_THRESH", "-100");
    ScopedEnv rate("PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", "48000");
    FdCapture err(2);
    EXPECT_TRUE(runEchoCancellerSelfTest());
    const std::string line = err.finish();
    double erle = 0, ratio = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "AEC_SELFTEST: ERLE=%lfdB voiceRatio=%lf", &erle, &ratio),
              2)
        << line;
    // Formatting the parsed numbers again must give the same text, which also shows that nothing
    // else was written to standard error.
    EXPECT_EQ(line, selfTestMeasurementLine({erle, ratio}) + "\n");  // one and two decimals
    EXPECT_TRUE(selfTestPasses({erle, ratio})) << line;
    // The first pass sets the baseline, so the comparison takes effect in the second, with
    // alignment "0".
    if (baseline.empty()) baseline = line;
    EXPECT_EQ(line, baseline);
  }
}

}  // namespace
}  // namespace pavrel::system_audio
