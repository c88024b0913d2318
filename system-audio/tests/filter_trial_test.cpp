#include "filter_trial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace pavrel::system_audio {
namespace {

constexpr int64_t kRate = 16000;
constexpr int64_t kFrame = 160;

// A frame of a steady level, in dB below full scale.
std::vector<int16_t> level(double dbfs) {
  // The cast drops the fraction: -20 dB gives 3276, and -75 dB only 5, so very quiet levels are
  // coarse.
  return std::vector<int16_t>(kFrame, static_cast<int16_t>(32767 * std::pow(10.0, dbfs / 20)));
}

TEST(FilterTrial, TakesOverWhenItCancelsClearlyMoreOrOnAMeasuredShiftWhenItLosesNothing) {
  struct Case {
    const char* name;
    bool confirmed;                     // a measured shift, not a hunch
    std::optional<double> firstBefore;  // what the filter in use left before (dB), if heard
    double near, first, trial;          // during the trial
    FilterTrial::Verdict verdict;
    int64_t atFrame;  // of the trial (1 is its first frame; 0: as it starts)
  };
  using V = FilterTrial::Verdict;
  // Frames last 10 ms, so 50 is half a second and 501 is the first frame past five seconds.
  const std::vector<Case> cases = {
      {"measured; the filter in use cancelled nothing", true, -20.0, -20, -20, -20, V::Adopt, 0},
      {"measured; nothing heard yet", true, std::nullopt, -20, -20, -20, V::Adopt, 0},
      {"a hunch; the filter in use cancelled nothing: the trial must cancel", false, -20.0, -20,
       -20, -30, V::Adopt, 50},
      {"a hunch on unrelated sound: neither cancels", false, -20.0, -20, -20, -20.5, V::End, 501},
      {"clearly ahead: after half a second of it", true, -30.0, -20, -30, -40, V::Adopt, 50},
      {"measured, as good: after half a second of it", true, -30.0, -20, -30, -30.4, V::Adopt, 50},
      {"measured, 0.6 dB behind: ends", true, -30.0, -20, -30, -29.4, V::End, 501},
      {"a hunch, as good: ends", false, -30.0, -20, -30, -30.4, V::End, 501},
      {"behind: ends", true, -30.0, -20, -30, -27, V::End, 501},
      {"ahead, but cancelling little itself: only as good", true, -30.0, -20, -20.5, -22.7,
       V::Adopt, 501},
      {"only hiss on the microphone: nothing to judge by", true, -30.0, -75, -75, -90, V::End, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterTrial trial(kRate, kFrame);
    if (c.firstBefore) {
      for (int i = 0; i < 100; ++i) trial.observe(level(-20), level(*c.firstBefore));
    }
    V verdict = trial.start(c.confirmed);
    // Stays 0 when start() already decides. The cap of 1000 frames turns a trial that never ends
    // into a failed expectation instead of a hang.
    int64_t frame = 0;
    while (verdict == V::Undecided && frame < 1000) {
      ++frame;
      verdict = trial.judge(level(c.near), level(c.first), level(c.trial), c.confirmed);
    }
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(frame, c.atFrame);
  }
}

TEST(FilterTrial, AHunchThatAMeasurementConfirmsTakesOverFromAFilterWithNothingToKeep) {
  FilterTrial trial(kRate, kFrame);
  for (int i = 0; i < 100; ++i) trial.observe(level(-20), level(-20));
  ASSERT_EQ(trial.start(false), FilterTrial::Verdict::Undecided);
  // Twenty frames are short of the half second after which a hunch can win, so the next call
  // changes only the confirmed flag and must adopt at once.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(trial.judge(level(-20), level(-20), level(-21), false),
              FilterTrial::Verdict::Undecided);
  }
  EXPECT_EQ(trial.judge(level(-20), level(-20), level(-21), true), FilterTrial::Verdict::Adopt);
}

// A trial's filter leaves the whole echo while it learns, for the first half second here, and
// then 20 dB less than the microphone's signal; the filter in use leaves 10 dB less all along (an
// echo within its tail). What the trial left while it learnt must not hold it back for long: it
// takes over within a second of having learnt, as a shift measured or as a hunch, which must
// cancel clearly more.
TEST(FilterTrial, TakesOverWithinASecondOfHavingLearntTheEcho) {
  constexpr int64_t kLearnt = 50;       // frames: half a second
  constexpr int64_t kWithin = 100 + 1;  // frames: a second, and the frame that decides
  for (const bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "measured" : "a hunch");
    FilterTrial trial(kRate, kFrame);
    for (int i = 0; i < 100; ++i) trial.observe(level(-20), level(-30));
    ASSERT_EQ(trial.start(confirmed), FilterTrial::Verdict::Undecided);
    int64_t frame = 0;
    FilterTrial::Verdict verdict = FilterTrial::Verdict::Undecided;
    while (verdict == FilterTrial::Verdict::Undecided && frame < 500) {
      ++frame;
      verdict = trial.judge(level(-20), level(-30), level(frame <= kLearnt ? -20 : -40), confirmed);
    }
    EXPECT_EQ(verdict, FilterTrial::Verdict::Adopt);
    EXPECT_LE(frame, kLearnt + kWithin);
  }
}

}  // namespace
}  // namespace pavrel::system_audio
