// The delay stage in front of speexdsp: its parts on synthetic signals with known delays, and
// the canceller with it, synchronously and live.
#include <gtest/gtest.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <utility>

#include "echo_canceller.h"
#include "echo_delay_estimator.h"
#include "echo_delay_line.h"
#include "echo_delay_setting.h"
#include "echo_delay_stage.h"
#include "echo_delay_tracker.h"
#include "testing/scoped_env.h"

namespace pavrel::system_audio {
namespace {

using testing::ScopedEnv;
using Mode = EchoDelaySetting::Mode;

constexpr int64_t kRate = 16000;
constexpr int64_t kMargin = 80;  // 5 ms

// Low-passed noise: colour like speech's, and no delayed copy of it looks like another.
PcmChunk colouredNoise(size_t length, unsigned seed, double rms = 3000) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0, rms * 0.71);
  PcmChunk out(length);
  double y = 0;
  for (auto& s : out) {
    y = 0.7 * y + gauss(rng);
    s = static_cast<int16_t>(std::clamp(y, -32000.0, 32000.0));
  }
  return out;
}

// Half the far signal `delay` samples late, plus independent noise 20 dB below the far one.
PcmChunk echoOf(const PcmChunk& far, int64_t delay, unsigned seed = 99) {
  const PcmChunk room = colouredNoise(far.size(), seed, 300);
  PcmChunk near(far.size());
  for (size_t i = 0; i < far.size(); ++i) {
    const double echo = static_cast<int64_t>(i) >= delay ? 0.5 * far[i - delay] : 0.0;
    near[i] = static_cast<int16_t>(echo + room[i]);
  }
  return near;
}

PcmChunk tone(size_t length, double hz, double phase = 0) {
  PcmChunk out(length);
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<int16_t>(std::lround(
        8000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate + phase)));
  }
  return out;
}

// `x` switched on and off at random every 0.1 to 0.3 s, with 5 ms ramps.
PcmChunk bursts(PcmChunk x, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> seconds(0.1, 0.3);
  const size_t ramp = kRate / 200;
  bool on = true;
  for (size_t at = 0; at < x.size(); on = !on) {
    const auto span = static_cast<size_t>(seconds(rng) * kRate);
    for (size_t i = 0; i < span && at + i < x.size(); ++i) {
      const size_t edge = std::min(i, span - 1 - i);
      const double gain = on ? std::min(1.0, static_cast<double>(edge) / ramp) : 0.0;
      x[at + i] = static_cast<int16_t>(x[at + i] * gain);
    }
    at += span;
  }
  return x;
}

// A two-pole resonator whose impulse response starts at about 1.
struct Resonator {
  double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
  Resonator(double hz, double bandwidth) {
    const double r = std::exp(-std::numbers::pi * bandwidth / kRate);
    const double theta = 2 * std::numbers::pi * hz / kRate;
    a1 = 2 * r * std::cos(theta);
    a2 = -r * r;
    gain = std::sin(theta);
  }
  double operator()(double x) {
    const double y = gain * x + a1 * y1 + a2 * y2;
    y2 = std::exchange(y1, y);
    return y;
  }
};

// Syllables of a voice: a pulse train with a wandering pitch through two formants.
PcmChunk speechLike(size_t length, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  PcmChunk out(length, 0);
  for (size_t at = 0; at < length;) {
    const auto span = static_cast<size_t>((0.08 + 0.2 * u(rng)) * kRate);
    const double f0 = 100 + 60 * u(rng), glide = 0.4 * (u(rng) - 0.5);
    Resonator f1(300 + 500 * u(rng), 80), f2(900 + 1500 * u(rng), 120);
    double phase = 0;
    for (size_t i = 0; i < span && at + i < length; ++i) {
      const double t = static_cast<double>(i) / static_cast<double>(span);
      phase += f0 * (1 + glide * t) / kRate;
      const double pulse = phase >= 1 ? 1.0 : 0.0;
      phase -= pulse;
      out[at + i] = static_cast<int16_t>(std::sin(std::numbers::pi * t) *
                                         (6000 * f1(pulse) + 3000 * f2(pulse)));
    }
    at += span + static_cast<size_t>((0.03 + (u(rng) < 0.2 ? 0.4 : 0.08) * u(rng)) * kRate);
  }
  return out;
}

// Music of a kind: chords of three notes with four harmonics each, a new one every beat.
PcmChunk chords(size_t length, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  PcmChunk out(length, 0);
  const auto beat = static_cast<size_t>((0.3 + 0.3 * u(rng)) * kRate);
  for (size_t at = 0; at < length; at += beat) {
    const double root = 220 * std::pow(2.0, std::floor(u(rng) * 20 - 12) / 12);
    for (double step : {0.0, u(rng) < 0.5 ? 3.0 : 4.0, 7.0}) {
      for (int h = 1; h <= 4; ++h) {
        const double hz = root * std::pow(2.0, step / 12) * h,
                     phase = 2 * std::numbers::pi * u(rng);
        for (size_t i = 0; i < beat && at + i < length; ++i) {
          const double t = static_cast<double>(i) / kRate;
          out[at + i] = static_cast<int16_t>(
              out[at + i] + 2500.0 / h * std::min(1.0, t / 0.01) * std::exp(-3 * t) *
                                std::sin(2 * std::numbers::pi * hz * t + phase));
        }
      }
    }
  }
  return out;
}

// `far` through a small room `delay` samples late: reflections, a low-pass, a little noise.
PcmChunk roomEchoOf(const PcmChunk& far, int64_t delay) {
  const PcmChunk noise = colouredNoise(far.size(), 98, 100);
  PcmChunk near(far.size());
  double low = 0;
  for (size_t i = 0; i < far.size(); ++i) {
    auto late = [&](int64_t by) {
      const auto j = static_cast<int64_t>(i) - delay - by;
      return j >= 0 ? static_cast<double>(far[static_cast<size_t>(j)]) : 0.0;
    };
    low = 0.6 * low + 0.4 * (late(0) + 0.4 * late(37) - 0.25 * late(101) + 0.15 * late(420));
    near[i] = static_cast<int16_t>(std::clamp(0.5 * low + noise[i], -32000.0, 32000.0));
  }
  return near;
}

PcmChunk mix(const PcmChunk& a, const PcmChunk& b) {
  PcmChunk out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<int16_t>(a[i] + b[i]);
  return out;
}

PcmChunk concat(PcmChunk a, const PcmChunk& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

double energy(std::span<const int16_t> x) {
  double sum = 0;
  for (int16_t s : x) sum += static_cast<double>(s) * s;
  return sum;
}

std::vector<DelayEstimate> estimates(const PcmChunk& far, const PcmChunk& near) {
  EchoDelayEstimator estimator(kRate);
  const auto block = static_cast<size_t>(estimator.blockSamples());
  std::vector<DelayEstimate> out;
  for (size_t at = 0; at + block <= far.size(); at += block) {
    const auto e = estimator.addBlock({far.data() + at, block}, {near.data() + at, block},
                                      static_cast<int64_t>(at + block));
    if (e) out.push_back(*e);
  }
  return out;
}

TEST(EchoDelaySetting, ParsesTheVariable) {
  struct Case {
    std::optional<std::string> text;
    EchoDelaySetting expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {Mode::Auto, 0}},
      {"auto", {Mode::Auto, 0}},
      {"0", {Mode::Off, 0}},
      {"+0", {Mode::Off, 0}},
      {"-0", {Mode::Off, 0}},
      {"250", {Mode::Fixed, 250}},
      {"+37", {Mode::Fixed, 37}},
      {"1", {Mode::Fixed, 1}},
      {"1000", {Mode::Fixed, 1000}},
      {"1001", {Mode::Auto, 0}},
      {"-5", {Mode::Auto, 0}},
      {"", {Mode::Auto, 0}},
      {"AUTO", {Mode::Auto, 0}},
      {"off", {Mode::Auto, 0}},
      {"250ms", {Mode::Auto, 0}},
      {" 250", {Mode::Auto, 0}},
      {"2.5", {Mode::Auto, 0}},
      {"00", {Mode::Off, 0}},
      {"99999999999999999999", {Mode::Auto, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("unset"));
    EXPECT_EQ(parseEchoDelaySetting(c.text), c.expected);
    ScopedEnv env("PAVREL_AEC_DELAY", c.text);
    EXPECT_EQ(EchoCanceller(kRate, 2048, true).delaySetting(), c.expected);
  }
  EXPECT_EQ(describe({Mode::Auto, 0}), "auto");
  EXPECT_EQ(describe({Mode::Off, 0}), "off");
  EXPECT_EQ(describe({Mode::Fixed, 37}), "37ms");
}

TEST(EchoDelayEstimator, FindsKnownDelays) {
  const PcmChunk far = colouredNoise(4 * kRate, 1);
  for (int64_t delay : {int64_t{0}, 37 * kRate / 1000, 480 * kRate / 1000, kRate - 1}) {
    SCOPED_TRACE(delay);
    const auto found = estimates(far, echoOf(far, delay));
    ASSERT_EQ(found.size(), 8u);
    // From the third block on, even the longest delay has a whole block of far history.
    for (size_t i = 2; i < found.size(); ++i) {
      EXPECT_TRUE(found[i].confident) << found[i].peakRatio;
      EXPECT_NEAR(found[i].delay, static_cast<double>(delay), 1.0);
    }
  }
}

TEST(EchoDelayEstimator, NothingConfidentWithoutAnEcho) {
  const PcmChunk far = colouredNoise(10 * kRate, 1);
  const PcmChunk silence(far.size(), 0);
  EXPECT_TRUE(estimates(silence, echoOf(far, 0)).empty());
  EXPECT_TRUE(estimates(far, silence).empty());
  // A far signal that is not in the near one, at any lag.
  const auto found = estimates(far, colouredNoise(far.size(), 2));
  EXPECT_EQ(found.size(), 20u);
  for (const auto& e : found) EXPECT_FALSE(e.confident) << e.peakRatio << " at " << e.delay;
}

DelayEstimate sure(double delay, int64_t at) {
  return {delay, 30, true, at, true};
}

TEST(EchoDelayTracker, LocksOnlyOnConsecutiveAgreeingConfidentEstimates) {
  struct Case {
    const char* name;
    std::vector<DelayEstimate> sequence;
    std::optional<double> locked;
  };
  const DelayEstimate unsure{1600, 3, false, 0};
  const std::vector<Case> cases = {
      {"two agree", {sure(1600, 0), sure(1610, 1)}, 1605},
      {"one", {sure(1600, 0)}, std::nullopt},
      {"broken by an unsure one", {sure(1600, 0), unsure, sure(1600, 2)}, std::nullopt},
      {"further apart than 2 ms", {sure(1600, 0), sure(1640, 1), sure(1680, 2)}, std::nullopt},
      {"the run restarts at a new value", {sure(900, 0), sure(1600, 1), sure(1600, 2)}, 1600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoDelayTracker tracker(kRate);
    for (const auto& e : c.sequence) tracker.add(e);
    ASSERT_EQ(tracker.model().has_value(), c.locked.has_value());
    if (c.locked) {
      EXPECT_NEAR(tracker.model()->at(3), *c.locked, 6.0);
    }
  }
}

TEST(EchoDelayTracker, KeepsItsRouteThroughOutliersAndTakesANewOneWhenConfirmed) {
  EchoDelayTracker tracker(kRate);
  for (int i = 0; i < 3; ++i) tracker.add(sure(1600, i * 8000));
  ASSERT_TRUE(tracker.model());
  const uint64_t first = tracker.model()->route;
  // Outliers that never come twice in a row change nothing.
  tracker.add(sure(4800, 24000));
  tracker.add(sure(1600, 32000));
  tracker.add(sure(4800, 40000));
  EXPECT_EQ(tracker.model()->route, first);
  EXPECT_NEAR(tracker.model()->at(40000), 1600, 1e-9);
  for (int i = 0; i < 2; ++i) tracker.add(sure(4800, 48000 + i * 8000));
  EXPECT_NE(tracker.model()->route, first);
  EXPECT_NEAR(tracker.model()->at(56000), 4800, 1e-9);
}

TEST(EchoDelayTracker, LearnsTheClockDriftOnceTheEstimatesSpanFourSeconds) {
  EchoDelayTracker tracker(kRate);
  // +100 ppm: the delay shrinks by 1.6 samples a second; estimates twice a second.
  auto delayAt = [](int64_t at) { return 1600.0 - 1e-4 * static_cast<double>(at); };
  for (int64_t at = 0; at < 4 * kRate; at += kRate / 2) tracker.add(sure(delayAt(at), at));
  EXPECT_EQ(tracker.model()->slope, 0.0);
  for (int64_t at = 4 * kRate; at <= 40 * kRate; at += kRate / 2) {
    tracker.add(sure(delayAt(at), at));
  }
  EXPECT_NEAR(tracker.model()->slope, -1e-4, 1e-6);
  EXPECT_NEAR(tracker.model()->at(60 * kRate), delayAt(60 * kRate), 0.05);
}

// The stage alone, estimating inline: how often it would have put a measured shift on trial
// (each taken over at once here, as by a filter that wins it; a trial on a hunch ends at
// once, as for a filter that never cancels), and the echo path it ends with.
struct StageRun {
  int trials = 0;
  std::optional<DelayModel> model;
  double shift = 0;
};

StageRun runStage(const PcmChunk& far, const PcmChunk& near) {
  EchoDelayStage stage(kRate, 160, {Mode::Auto, 0}, EchoDelayStage::Estimation::Inline);
  PcmChunk reference(160), trialReference(160);
  StageRun run;
  for (size_t at = 0; at + 160 <= far.size(); at += 160) {
    if (!stage.process(far.data() + at, near.data() + at, reference.data(),
                       trialReference.data())) {
      continue;
    }
    if (stage.trialConfirmed()) {
      ++run.trials;
      stage.adoptTrial();
    } else {
      stage.endTrial();
    }
  }
  run.model = stage.model();
  run.shift = stage.shift();
  return run;
}

TEST(EchoDelayStage, TakesAnEchoPathOnlyWhenFarAndNearAreRelated) {
  constexpr size_t kLength = 12 * kRate;
  struct Case {
    const char* name;
    PcmChunk far, near;
    std::optional<int64_t> delay;  // nothing: unrelated, so no path and no trial
  };
  const PcmChunk noise = colouredNoise(kLength, 11);
  const PcmChunk voice = speechLike(kLength, 12);
  const PcmChunk music = chords(kLength, 4);
  const std::vector<Case> cases = {
      {"two tones", tone(kLength, 440), tone(kLength, 1000), std::nullopt},
      {"one tone in independent bursts", bursts(tone(kLength, 1000), 1),
       bursts(tone(kLength, 1000, 0.5), 2), std::nullopt},
      {"two pieces of noise", noise, colouredNoise(kLength, 14), std::nullopt},
      {"chords and a voice", music, speechLike(kLength, 104), std::nullopt},
      {"chords and other chords", music, chords(kLength, 16), std::nullopt},
      {"noise through a room", noise, roomEchoOf(noise, 1920), 1920},
      {"a voice through a room", voice, roomEchoOf(voice, 4800), 4800},
      {"a voice through a room under a near talker", voice,
       mix(roomEchoOf(voice, 4800), speechLike(kLength, 17)), 4800},
      {"chords through a room", music, roomEchoOf(music, 3200), 3200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StageRun run = runStage(c.far, c.near);
    if (!c.delay) {
      EXPECT_FALSE(run.model) << "took " << run.model->level / (kRate / 1000) << " ms";
      EXPECT_EQ(run.trials, 0);
      continue;
    }
    ASSERT_TRUE(run.model);
    EXPECT_EQ(run.trials, 1);
    EXPECT_NEAR(run.shift, static_cast<double>(*c.delay - kMargin), 2.0);
  }
}

TEST(EchoDelayStage, TonesLaterKeepThePathFoundBefore) {
  // 6 s of noise echoed 100 ms late, then a different tone on each side, long enough for the
  // noise to have left the estimator's averages.
  const PcmChunk noise = colouredNoise(6 * kRate, 21);
  const PcmChunk far = concat(noise, tone(12 * kRate, 440));
  const PcmChunk near = concat(echoOf(noise, 1600), tone(12 * kRate, 1000));
  const StageRun run = runStage(far, near);
  ASSERT_TRUE(run.model);
  EXPECT_EQ(run.model->route, 1u);
  EXPECT_EQ(run.trials, 1);
  EXPECT_NEAR(run.shift, 1600.0 - kMargin, 1.0);
}

// A held vowel: the harmonics of one slightly wavering pitch through two formants.
PcmChunk heldVowel(size_t length) {
  Resonator f1(700, 80), f2(1200, 120);
  PcmChunk out(length, 0);
  double phase = 0;
  for (size_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i) / kRate;
    phase += 120 * (1 + 0.01 * std::sin(2 * std::numbers::pi * 5 * t)) / kRate;
    const double pulse = phase >= 1 ? 1.0 : 0.0;
    phase -= pulse;
    out[i] = static_cast<int16_t>(6000 * f1(pulse) + 3000 * f2(pulse));
  }
  return out;
}

TEST(EchoDelayStage, AHeldVowelIsTriedBeforeItIsEvidence) {
  // The harmonics of one pitch spread over too few hertz to count as evidence that far and
  // near are related, but a clear peak over them is worth trying on a second filter at once.
  const PcmChunk far = heldVowel(4 * kRate);
  const PcmChunk near = roomEchoOf(far, 4800);
  EchoDelayStage stage(kRate, 160, {Mode::Auto, 0}, EchoDelayStage::Estimation::Inline);
  PcmChunk reference(160), trialReference(160);
  size_t at = 0;
  while (at + 160 <= far.size() && !stage.process(far.data() + at, near.data() + at,
                                                  reference.data(), trialReference.data())) {
    at += 160;
  }
  ASSERT_TRUE(stage.trialRunning());
  EXPECT_LE(at, 3 * kRate / 2);
  EXPECT_FALSE(stage.trialConfirmed());
  EXPECT_NEAR(*stage.trialShift(), 4800.0 - kMargin, 2.0);
}

TEST(FarDelayLine, DelaysByWholeAndFractionalSamples) {
  constexpr double kOmega = 0.3;  // radians per sample
  for (double delay : {0.0, 3.0, 100.0, 100.25, 1234.5, 15000.75}) {
    SCOPED_TRACE(delay);
    FarDelayLine line(kRate, 160);
    PcmChunk far(160), out(160);
    double worst = 0;
    for (int64_t frame = 0; frame < 120; ++frame) {
      for (int64_t i = 0; i < 160; ++i) {
        far[i] = static_cast<int16_t>(
            std::lround(10000 * std::sin(kOmega * static_cast<double>(frame * 160 + i))));
      }
      line.process(far.data(), delay, out.data());
      for (int64_t i = 0; i < 160; ++i) {
        const double t = static_cast<double>(frame * 160 + i) - delay;
        const double expected = t < 16 ? 0.0 : 10000 * std::sin(kOmega * t);
        if (t >= 16) worst = std::max(worst, std::abs(out[i] - expected));
        if (t < -8) {
          ASSERT_EQ(out[i], 0);
        }
      }
    }
    EXPECT_LT(worst, delay == std::floor(delay) ? 1.0 : 20.0);
  }
}

// The canceller with the delay stage, synchronously: the estimation runs inline.
struct Cancelled {
  PcmChunk out;
  double shift = 0;
};

Cancelled cancelSync(const std::optional<std::string>& setting, const PcmChunk& far,
                     const PcmChunk& near) {
  ScopedEnv env("PAVREL_AEC_DELAY", setting);
  EchoCanceller aec(kRate, 2048, true);
  Cancelled c;
  c.out = aec.processSync(far, near);
  c.shift = aec.referenceDelay();
  return c;
}

double erleDb(const PcmChunk& near, const PcmChunk& out, size_t from) {
  return 10 * std::log10(energy(std::span(near).subspan(from)) /
                         std::max(1.0, energy(std::span(out).subspan(from))));
}

TEST(EchoCancellerDelay, ShiftsTheReferenceByTheEchoDelayLessTheMargin) {
  const PcmChunk far = colouredNoise(10 * kRate, 3);
  for (int64_t delay : {37 * kRate / 1000, 480 * kRate / 1000}) {
    SCOPED_TRACE(delay);
    const PcmChunk near = echoOf(far, delay);
    const Cancelled on = cancelSync(std::nullopt, far, near);
    EXPECT_NEAR(on.shift, static_cast<double>(delay - kMargin), 1.0);
    const Cancelled off = cancelSync("0", far, near);
    EXPECT_EQ(off.shift, 0.0);
    // The last 3 s: well past the lock and the filter's convergence. Beyond the tail,
    // speexdsp alone has only its residual suppression.
    const double erleOn = erleDb(near, on.out, 7 * kRate);
    EXPECT_GT(erleOn, 25.0);
    if (delay > 2048) {
      EXPECT_GT(erleOn, erleDb(near, off.out, 7 * kRate) + 10.0);
    }
  }
}

TEST(EchoCancellerDelay, AnEchoWithinTheTailLosesNoCancellingWhenItsDelayIsFound) {
  // Within the filter's tail speexdsp alone cancels the echo from the start: finding the
  // delay (here after a few seconds of voice) must not cost any of that while the new shift
  // is tried, second by second.
  const PcmChunk far = speechLike(14 * kRate, 31);
  const PcmChunk near = roomEchoOf(far, 37 * kRate / 1000);
  const Cancelled on = cancelSync(std::nullopt, far, near);
  const Cancelled off = cancelSync("0", far, near);
  for (size_t second = 1; second < 14; ++second) {
    const auto part = [&](const PcmChunk& x) {
      return PcmChunk(x.begin() + second * kRate, x.begin() + (second + 1) * kRate);
    };
    SCOPED_TRACE(second);
    EXPECT_GT(erleDb(part(near), part(on.out), 0), erleDb(part(near), part(off.out), 0) - 1);
  }
}

TEST(EchoCancellerDelay, NoShiftOnUncorrelatedSignalsOrSilence) {
  // With both filters at work: a delay tried on a hunch must not be taken for unrelated sound.
  constexpr size_t kLength = 12 * kRate;
  const PcmChunk noise = colouredNoise(kLength, 4);
  const PcmChunk music = chords(kLength, 4);
  const struct {
    const char* name;
    PcmChunk far, near;
  } cases[] = {
      {"two pieces of noise", noise, colouredNoise(kLength, 5)},
      {"silence and an echo of nothing", PcmChunk(kLength, 0), echoOf(noise, 0)},
      {"two tones", tone(kLength, 440), tone(kLength, 1000)},
      {"chords and a voice", music, speechLike(kLength, 104)},
      {"chords and other chords", music, chords(kLength, 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cancelSync(std::nullopt, c.far, c.near).shift, 0.0);
  }
}

TEST(EchoCancellerDelay, FixedDelayShiftsAtOnceAndZeroIsSpeexdspAlone) {
  const PcmChunk far = colouredNoise(2 * kRate, 6);
  const PcmChunk near = echoOf(far, 4000);
  EXPECT_EQ(cancelSync("250", far, near).shift, static_cast<double>(4000 - kMargin));
  EXPECT_EQ(cancelSync("3", far, near).shift, 0.0);  // shorter than the margin

  // Off: exactly the calls the canceller made before the stage existed.
  SpeexEchoState* echo = speex_echo_state_init(160, 2048);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = speex_preprocess_state_init(160, rate);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  PcmChunk bare(far.size());
  for (size_t at = 0; at < far.size(); at += 160) {
    speex_echo_cancellation(echo, near.data() + at, far.data() + at, bare.data() + at);
    speex_preprocess_run(pre, bare.data() + at);
  }
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
  EXPECT_EQ(cancelSync("0", far, near).out, bare);
}

// Live: blocks go to the estimation queue; the test lets each half second's estimate finish
// before feeding on, as real time would.
TEST(EchoCancellerDelay, LiveShiftFollowsARouteChangeMidStream) {
  ScopedEnv env("PAVREL_AEC_DELAY", std::nullopt);
  ScopedEnv align("PAVREL_AEC_ALIGN", std::nullopt);
  EchoCanceller aec(kRate, 2048, true);
  int64_t frames = 0;
  aec.onFrame = [&frames](std::span<const int16_t>, std::span<const int16_t>) { ++frames; };
  const PcmChunk first = colouredNoise(5 * kRate, 7);
  const PcmChunk second = colouredNoise(5 * kRate, 8);
  const PcmChunk far = concat(first, second);
  // The echo path changes from 100 to 300 ms at 5 s (a headset unplugged, say).
  const PcmChunk before = echoOf(far, 1600), after = echoOf(far, 4800);
  const PcmChunk near = concat(PcmChunk(before.begin(), before.begin() + 5 * kRate),
                               PcmChunk(after.begin() + 5 * kRate, after.end()));
  std::vector<double> shifts;
  for (size_t at = 0; at < far.size(); at += kRate / 2) {
    for (size_t chunk = at; chunk < at + kRate / 2; chunk += 400) {
      aec.addFar(std::span(far).subspan(chunk, 400));
      aec.addNear(std::span(near).subspan(chunk, 400));
    }
    aec.waitForDelayEstimation();
    shifts.push_back(aec.referenceDelay());
  }
  EXPECT_EQ(frames, 10 * 100);
  // Live, the microphone is held back 50 ms before the stage measures it.
  constexpr double kNearHold = kRate / 1000 * 50;
  EXPECT_NEAR(shifts[9], 1600 + kNearHold - kMargin, 1.0);      // at 5 s
  EXPECT_NEAR(shifts.back(), 4800 + kNearHold - kMargin, 1.0);  // at 10 s
}

// A microphone whose input is pulled back into its band moves against the far signal by as
// much (a server that changed how it delivers looks like that): here 40 samples over 4 s, once
// the filter has converged. The canceller is told how far, frame by frame, and must go on
// cancelling as well as before.
TEST(EchoCancellerDelay, LiveCancellingHoldsWhileTheMicrophoneIsPulled) {
  ScopedEnv env("PAVREL_AEC_DELAY", std::nullopt);
  ScopedEnv align("PAVREL_AEC_ALIGN", std::nullopt);
  constexpr size_t kFrame = kRate / 100;
  constexpr int64_t kPath = 4800;  // 300 ms
  const PcmChunk far = colouredNoise(14 * kRate, 12);
  const PcmChunk room = colouredNoise(far.size(), 13, 30);
  const auto pulledAt = [](size_t sample) {
    const double seconds = static_cast<double>(sample) / kRate;
    return 40.0 * std::clamp((seconds - 6.0) / 4.0, 0.0, 1.0);
  };
  // The near side read `pulled` samples ahead: its echo comes that much earlier.
  FarDelayLine echo(2 * kPath, static_cast<int64_t>(kFrame));
  PcmChunk near(far.size());
  for (size_t at = 0; at < far.size(); at += kFrame) {
    echo.process(far.data() + at, static_cast<double>(kPath) - pulledAt(at), near.data() + at);
    for (size_t i = at; i < at + kFrame; ++i) {
      near[i] = static_cast<int16_t>(0.5 * near[i] + room[i]);
    }
  }
  EchoCanceller aec(kRate, 2048, true);
  PcmChunk out;
  aec.onFrame = [&out](std::span<const int16_t>, std::span<const int16_t> cleaned) {
    out.insert(out.end(), cleaned.begin(), cleaned.end());
  };
  for (size_t at = 0; at < far.size(); at += kFrame) {
    aec.setNearPulled(pulledAt(at));
    aec.addFar(std::span(far).subspan(at, kFrame));
    aec.addNear(std::span(near).subspan(at, kFrame));
    if ((at / kFrame) % 50 == 49) aec.waitForDelayEstimation();
    aec.waitUntilDrained();
  }
  ASSERT_EQ(out.size(), far.size());
  // Live, the microphone is held back 50 ms: output frame n is near frame n - 5.
  const PcmChunk heard(near.begin(), near.end() - kRate / 20);
  const PcmChunk cleaned(out.begin() + kRate / 20, out.end());
  for (size_t second = 5; second < 13; ++second) {
    SCOPED_TRACE(second);
    const auto part = [&](const PcmChunk& x) {
      return PcmChunk(x.begin() + second * kRate, x.begin() + (second + 1) * kRate);
    };
    EXPECT_GT(erleDb(part(heard), part(cleaned), 0), 30.0);
  }
}

}  // namespace
}  // namespace pavrel::system_audio
