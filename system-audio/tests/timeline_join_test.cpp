#include "timeline_join.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace pavrel::system_audio {
namespace {

// Every sample carries its own place on the clock (plus one, so that silence stands apart), so
// the streams handed on say where each sample landed.
int16_t valueAt(int64_t position) {
  return static_cast<int16_t>(position % 30000 + 1);
}

struct Add {
  TimelineJoin::Side side;
  int64_t position;
  int64_t length;
};

// 160-sample cycles; up to 80 samples off the count is rounding; a side 800 behind is away.
TEST(TimelineJoin, EachSampleLandsAtItsPlaceAndNeitherSideWaitsForAnAbsentOne) {
  struct Case {
    const char* name;
    std::vector<Add> adds;
    int64_t droppedNear;  // samples given for time already filled with silence
  };
  const auto far = TimelineJoin::kFar;
  const auto near = TimelineJoin::kNear;
  auto cycles = [](TimelineJoin::Side side, int from, int to, int64_t shift = 0) {
    std::vector<Add> adds;
    for (int c = from; c < to; ++c) adds.push_back({side, c * 160 + shift, 160});
    return adds;
  };
  auto both = [](int from, int to) {
    std::vector<Add> adds;
    for (int c = from; c < to; ++c) {
      adds.push_back({TimelineJoin::kFar, c * 160, 160});
      adds.push_back({TimelineJoin::kNear, c * 160, 160});
    }
    return adds;
  };
  auto join = [](std::vector<std::vector<Add>> parts) {
    std::vector<Add> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const Case cases[] = {
      {"in step", both(0, 20), 0},
      {"the microphone starts 3 cycles late", join({cycles(far, 0, 3), both(3, 20)}), 0},
      {"the microphone starts a second late", join({cycles(far, 0, 100), both(100, 120)}), 0},
      {"away for two seconds and back", join({both(0, 10), cycles(far, 10, 210), both(210, 230)}),
       0},
      // Its first cycles after coming back were already given as silence while it was away.
      {"back with cycles from the past",
       join({both(0, 10), cycles(far, 10, 40), cycles(near, 30, 40), both(40, 50)}), 160 * 5},
      {"rounding of a resampler",
       join({both(0, 5),
             {{far, 800, 159}, {near, 801, 161}},
             {{far, 959, 161}, {near, 962, 160}},
             both(7, 12)}),
       0},
      {"the system sound starts later", join({cycles(near, 0, 2), both(2, 10)}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::vector<int16_t>, 2> out;
    TimelineJoin timeline(80, 800, [&](TimelineJoin::Side side, std::span<const int16_t> s) {
      out[side].insert(out[side].end(), s.begin(), s.end());
    });
    int64_t given = 0;
    int64_t farEnd = 0;
    for (const Add& add : c.adds) {
      std::vector<int16_t> samples(static_cast<size_t>(add.length));
      for (int64_t i = 0; i < add.length; ++i) samples[i] = valueAt(add.position + i);
      timeline.add(add.side, samples, add.position);
      if (add.side == near) given += add.length;
      if (add.side == far) farEnd = add.position + add.length;
    }
    const int64_t origin = c.adds.front().position;
    int64_t heard = 0;
    for (const auto side : {far, near}) {
      for (size_t k = 0; k < out[side].size(); ++k) {
        const int16_t sample = out[side][k];
        if (sample == 0) continue;
        // Within the rounding the join lets pass.
        ASSERT_LE(std::abs(sample - valueAt(origin + static_cast<int64_t>(k))), 2)
            << "side " << int{side} << " sample " << k;
        if (side == near) ++heard;
      }
    }
    EXPECT_EQ(heard, given - c.droppedNear);
    // The system sound went out as it came, whatever the microphone did.
    if (c.adds.front().side == far) {
      EXPECT_NEAR(static_cast<double>(out[far].size()), static_cast<double>(farEnd - origin), 2);
    }
    EXPECT_LE(
        std::abs(static_cast<int64_t>(out[far].size()) - static_cast<int64_t>(out[near].size())),
        800 + 160);
  }
}

}  // namespace
}  // namespace pavrel::system_audio
