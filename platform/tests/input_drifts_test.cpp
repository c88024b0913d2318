#include "audio/input_drifts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace pavrel::audio {
namespace {

// Which drift each input is read at: measures that cannot be told apart read at the most
// precise usable one among them; NaN where nothing usable is known.
TEST(ShareDrifts, InputsThatCannotBeToldApartReadAtTheMostPreciseMeasure) {
  const double none = NAN;
  struct Case {
    const char* name;
    std::vector<DriftMeasure> measures;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"one clock: the imprecise follows the precise", {{62, 3}, {140, 40}}, {62, 62}},
      {"two clocks", {{62, 3}, {362, 4}}, {62, 362}},
      {"within the floor of a few ppm", {{62, 0.5}, {66, 0.5}}, {62, 62}},
      {"nothing usable yet", {{62, 30}, {70, 25}}, {none, none}},
      {"an imprecise one that agrees with no clock", {{0, 2}, {300, 30}}, {0, none}},
      {"each joins the most precise clock it agrees with",
       {{0, 2}, {8, 2}, {16, 1.5}},
       {0, 16, 16}},
      {"a second clock leads those the first does not take",
       {{0, 1}, {40, 2}, {44, 9}},
       {0, 40, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> drifts(c.measures.size());
    shareDrifts(c.measures, drifts);
    for (size_t i = 0; i < drifts.size(); ++i) {
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(drifts[i])) << i << ": " << drifts[i];
      } else {
        EXPECT_DOUBLE_EQ(drifts[i], c.expected[i]) << i;
      }
    }
  }
}

// A delay growing as a 100 ppm drift makes it, with the jitter of a server: the slope within a
// few ppm and a usable error. The same with a latency the server changed over a second, too
// gradually to be kept as a step: the line bends, and the error says so.
TEST(MeasureDrift, TheErrorTellsALineFromABentOne) {
  constexpr double kFramesPerPeriod = 24000;
  std::vector<double> straight, bent;
  for (int i = 0; i < 60; ++i) {
    const double jitter = ((i * 7919) % 9) - 4.0;
    straight.push_back(1000 + 100e-6 * kFramesPerPeriod * i + jitter);
    bent.push_back(straight.back() + (i >= 45 ? 90.0 : i == 44 ? 45.0 : 0.0));
  }
  const DriftMeasure line = measureDrift(straight, kFramesPerPeriod);
  EXPECT_NEAR(line.ppm, 100, 5);
  EXPECT_TRUE(usable(line)) << line.errorPpm;
  const DriftMeasure step = measureDrift(bent, kFramesPerPeriod);
  EXPECT_FALSE(usable(step)) << step.ppm << " ± " << step.errorPpm;
  EXPECT_TRUE(std::isinf(measureDrift(std::vector<double>{1, 2}, kFramesPerPeriod).errorPpm));
}

// Published measures, as the clock's cycles read them: an input not measured yet follows the
// best known clock, and one whose rough measure agrees with it too; one whose measure rules it
// out reads at its own until it is usable; one gone leads no more.
TEST(InputDrifts, AnInputWithoutAUsableMeasureFollowsTheBestKnownClockUnlessItRulesItOut) {
  InputDrifts drifts;
  const auto speakers = drifts.add();
  const auto microphone = drifts.add();
  EXPECT_EQ(drifts.readingPpm(microphone, 0), 0);
  drifts.publish(speakers, {62, 2});
  EXPECT_EQ(drifts.readingPpm(microphone, 0), 62);  // not measured yet
  drifts.publish(microphone, {100, 40});            // rough, but within its errors of 62
  EXPECT_EQ(drifts.readingPpm(microphone, 0), 62);
  drifts.publish(microphone, {400, 40});  // a clock of its own, as far as can be told yet
  EXPECT_EQ(drifts.readingPpm(microphone, 0), 0);
  drifts.publish(microphone, {300, 5});  // and so it is
  EXPECT_EQ(drifts.readingPpm(microphone, 300), 300);
  EXPECT_EQ(drifts.readingPpm(speakers, 62), 62);
  drifts.remove(speakers);
  drifts.publish(microphone, {280, 40});
  EXPECT_EQ(drifts.readingPpm(microphone, 300), 300);  // its own last usable one
}

}  // namespace
}  // namespace pavrel::audio
