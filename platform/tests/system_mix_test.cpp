#include "audio/system_mix.h"

#include "audio/cycle_thread.h"
#include "audio/fractional_reader.h"
#include "audio/output_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pavrel::audio {
namespace {

// A small model of the real mix (80-frame cycles, mono), so an hour simulates quickly; every
// figure of the controller is in cycles, so it behaves as at 48 kHz.
MixInputSettings smallMix() {
  return {.channels = 1,
          .cycleFrames = 80,
          .targetFrames = 40,
          .maxTargetFrames = 160,
          .excessFrames = 240,
          .capacityFrames = 8000,
          .controlCycles = 50};
}

std::vector<float> constant(size_t samples, float value) {
  return std::vector<float>(samples, value);
}

std::vector<float> render(SystemMix& mix) {
  std::vector<float> cycle(mix.cycleSamples(), 123.0f);
  mix.render(cycle);
  return cycle;
}

TEST(SystemMix, SumsItsInputsAndHoldsTheSumToFullScale) {
  struct Case {
    float a, b, sum;
  };
  for (const Case& c :
       {Case{0.25f, -0.5f, -0.25f}, Case{0.75f, 0.5f, 1.0f}, Case{-0.75f, -0.5f, -1.0f}}) {
    SCOPED_TRACE(c.sum);
    SystemMix mix(smallMix());
    mix.addInput(1);
    mix.addInput(2);
    // Well past priming and the resampler's start-up.
    for (int cycle = 0; cycle < 20; ++cycle) {
      mix.push(1, constant(80, c.a));
      mix.push(2, constant(80, c.b));
      if (cycle == 0) {  // primed: target, cycle and the largest burst (200)
        mix.push(1, constant(120, c.a));
        mix.push(2, constant(120, c.b));
      }
      const auto out = render(mix);
      if (cycle < 10) continue;
      for (float s : out) ASSERT_NEAR(s, c.sum, 0.01f);
    }
  }
}

TEST(SystemMix, WithoutInputsOrWhileAnInputPrimesTheCycleIsSilence) {
  SystemMix mix(smallMix());
  for (float s : render(mix)) EXPECT_EQ(s, 0.0f);
  mix.addInput(7);
  // Bursts of 100 frames: it waits for the target (40), a cycle (80) and a burst.
  for (int burst = 0; burst < 2; ++burst) {
    mix.push(7, constant(100, 0.5f));
    for (float s : render(mix)) EXPECT_EQ(s, 0.0f);
    EXPECT_TRUE(mix.input(7)->priming());
  }
  mix.push(7, constant(20, 0.5f));
  render(mix);
  EXPECT_FALSE(mix.input(7)->priming());
}

// A player that stops delivering (paused, its device stalled) leaves silence, not a hole, and
// plays again after priming when it comes back; nothing it held is lost or repeated.
TEST(SystemMix, AStalledInputGivesSilenceAndComesBack) {
  SystemMix mix(smallMix());
  mix.addInput(1);
  const auto loud = [](const std::vector<float>& out) {
    return static_cast<size_t>(
        std::count_if(out.begin(), out.end(), [](float s) { return std::abs(s) > 0.25f; }));
  };
  size_t heard = 0;
  size_t silentCycles = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    if (cycle < 5) mix.push(1, constant(80, 0.5f));  // then it stalls
    const auto out = render(mix);
    heard += loud(out);
    if (out.back() == 0.0f) ++silentCycles;
  }
  EXPECT_GE(silentCycles, 14u);
  EXPECT_TRUE(mix.input(1)->priming());
  // The last frames wait for the frames after them, which the reader looks ahead to.
  constexpr size_t kLookahead = 8;
  EXPECT_EQ(mix.input(1)->bufferedFrames(), kLookahead);

  // Back: after priming it plays again, starting with what it still held. Nothing is lost or
  // repeated.
  for (int cycle = 0; cycle < 8; ++cycle) {
    if (cycle < 3) mix.push(1, constant(80, -0.5f));
    heard += loud(render(mix));
  }
  EXPECT_NEAR(static_cast<double>(heard), 640.0 - kLookahead, 2.0);
}

// Fragments held up long enough to run the input dry arrive in a heap; their cycles already
// went out as silence. The input goes on from its newest frames (one break, at the gap) rather
// than playing the heap late and skipping it half a second on. A refill that fits the margin,
// or a new stream's first burst, is played whole (how a stream that knew its place in time
// comes back to it: AStreamHeldUpForAMomentComesBackAtItsPlaceInTime).
TEST(SystemMix, ABacklogAfterRunningDryIsDroppedAtTheGap) {
  struct Case {
    const char* name;
    bool ranDry;
    size_t backlog;  // frames pushed at once: old ones (0.25), then one cycle of new (0.75)
    bool dropped;
  };
  for (const Case& c : {Case{"held-up fragments after running dry", true, 1000, true},
                        Case{"a refill within the margin", true, 300, false},
                        Case{"a new stream's first burst", false, 1000, false}}) {
    SCOPED_TRACE(c.name);
    SystemMix mix(smallMix());
    mix.addInput(1);
    if (c.ranDry) {
      for (int cycle = 0; cycle < 10; ++cycle) {
        mix.push(1, constant(80, 0.5f));
        render(mix);
      }
      for (int cycle = 0; cycle < 3; ++cycle) render(mix);
      ASSERT_TRUE(mix.input(1)->priming());
    }
    mix.push(1, constant(c.backlog - 80, 0.25f));
    mix.push(1, constant(80, 0.75f));
    const auto out = render(mix);
    ASSERT_FALSE(mix.input(1)->priming());
    // Played without a gap either way; only what is left to play differs.
    for (float s : out) ASSERT_NE(s, 0.0f);
    // Priming needs a cycle (80), the largest burst (at most 160) and the margin (40 or 80).
    const size_t left = mix.input(1)->bufferedFrames();
    if (c.dropped) {
      EXPECT_LE(left, 160u + 80u);
    } else {
      EXPECT_GE(left, c.backlog - 80 - 8);  // all but the cycle read and the lookahead
    }
  }
}

// Data that comes a little late leaves a moment of silence once; the input then keeps a larger
// margin, up to a limit. A pause (it comes back much later) is not lateness.
TEST(SystemMix, AnInputThatComesLateKeepsALargerMargin) {
  SystemMix mix(smallMix());
  mix.addInput(1);
  // A steady stream of one cycle's frames per cycle, and stalls of it.
  const auto steady = [&](int cycles) {
    for (int cycle = 0; cycle < cycles; ++cycle) {
      mix.push(1, constant(80, 0.5f));
      render(mix);
    }
  };
  const auto stall = [&](int cycles) {
    for (int cycle = 0; cycle < cycles; ++cycle) render(mix);
  };
  steady(10);
  EXPECT_EQ(mix.input(1)->targetFrames(), 40u);  // the first priming follows nothing
  stall(3);
  steady(10);
  EXPECT_EQ(mix.input(1)->targetFrames(), 80u);  // back right after running dry: late
  stall(60);
  steady(10);
  EXPECT_EQ(mix.input(1)->targetFrames(), 80u);  // back after half a second: a pause
  for (int i = 0; i < 10; ++i) {
    stall(3);
    steady(10);
  }
  EXPECT_EQ(mix.input(1)->targetFrames(), 160u);
}

TEST(SystemMix, AnInputThatGoesAwayPlaysOutWhatItHeldThenLeaves) {
  SystemMix mix(smallMix());
  mix.addInput(1);
  for (int cycle = 0; cycle < 3; ++cycle) {
    mix.push(1, constant(80, 0.5f));
    render(mix);
  }
  ASSERT_FALSE(mix.input(1)->priming());
  mix.push(1, constant(20, 0.5f));
  render(mix);
  render(mix);
  ASSERT_EQ(mix.input(1)->bufferedFrames(), 20u);  // less than a cycle
  EXPECT_TRUE(mix.anyInputLate());
  mix.removeInput(1);
  EXPECT_FALSE(mix.anyInputLate());  // it has nothing more to wait for
  const auto last = render(mix);
  EXPECT_EQ(last[19], 0.5f);
  EXPECT_EQ(last[20], 0.0f);
  EXPECT_EQ(mix.inputCount(), 0u);
  mix.push(1, constant(80, 0.5f));  // data still on its way from the closed stream
  EXPECT_EQ(mix.inputCount(), 0u);

  // Taken back while it still plays out: it keeps its place and its buffer.
  mix.addInput(2);
  for (int cycle = 0; cycle < 4; ++cycle) {
    mix.push(2, constant(80, 0.5f));
    render(mix);
  }
  const size_t held = mix.input(2)->bufferedFrames();
  mix.removeInput(2);
  mix.addInput(2);
  mix.push(2, constant(80, 0.5f));
  render(mix);
  EXPECT_EQ(mix.input(2)->bufferedFrames(), held);
}

// The clock holds a cycle back while an input is late, so "late" must say exactly that the
// cycle would run it dry: with and without a correction running, in fragments that do not
// match the cycle. A priming input is never late (it is silent anyway).
TEST(SystemMix, AnInputIsLateExactlyWhenTheNextCycleWouldRunItDry) {
  for (const double drift : {0.0, 1000e-6, -1000e-6}) {
    SCOPED_TRACE(drift);
    SystemMix mix(smallMix());
    mix.addInput(1);
    EXPECT_FALSE(mix.anyInputLate());
    constexpr size_t kFragment = 73;
    double produced = 0;
    size_t delivered = 0;
    int dry = 0;
    bool corrected = false;
    for (int cycle = 0; cycle < 20000; ++cycle) {
      // Stalls of two to five cycles now and then: some run it dry, some only use its margin.
      const int stall = 2 + (cycle / 397) % 4;
      if (cycle % 397 >= stall) produced += 80 * (1 + drift);
      for (; static_cast<double>(delivered + kFragment) <= produced; delivered += kFragment) {
        mix.push(1, constant(kFragment, 0.5f));
      }
      const bool playing = !mix.input(1)->priming();
      const bool late = mix.anyInputLate();
      render(mix);
      const bool ranDry = playing && mix.input(1)->priming();
      ASSERT_EQ(late, ranDry) << "cycle " << cycle;
      dry += ranDry;
      corrected = corrected || mix.input(1)->correctionPpm() != 0;
    }
    EXPECT_GT(dry, 0);
    if (drift != 0.0) {
      EXPECT_TRUE(corrected);
    }
  }
}

TEST(SystemMix, BufferStaysBoundedWhateverIsPushed) {
  SystemMix mix(smallMix());
  mix.addInput(1);
  for (int i = 0; i < 200; ++i) mix.push(1, constant(80, 0.1f));
  EXPECT_EQ(mix.input(1)->bufferedFrames(), 8000u);
  // A burst far beyond the target is played for at most one control period, then skipped.
  for (int cycle = 0; cycle < 60; ++cycle) render(mix);
  EXPECT_LE(mix.input(1)->bufferedFrames(), 40u + 80u);
}

// A device's stream through a MixInput, simulated for ten minutes in the small model: its clock
// runs `drift` away from the mix's, its fragments (73 frames unless told, not matching the cycle)
// come up to `jitter` frames after they are complete, and from `stepAt` (in cycles) on they come
// `step` frames later for good (a server that changed its latency). Each frame carries its own
// index, so what comes out says which frame was read when.
struct DriftRun {
  double lowestDelay = 1e9, highestDelay = -1e9;  // from made to read, after the first minute
  // The same within the stretch set apart (`apart`), which the figures above leave out.
  double lowestDelayApart = 1e9, highestDelayApart = -1e9;
  int largestPpm = 0;  // the largest correction after that minute
  int dryCycles = 0;
  int finalPpm = 0;
};

// How much later than usual the server delivers a fragment completed at `completed` (in frames of
// the mix's time): a busy stretch, a hold-up; kLost for one it never delivers.
using DeliveryShift = std::function<double(double completed)>;
constexpr double kLost = std::numeric_limits<double>::infinity();

// Cycles [first, last) whose delays are measured apart.
struct Stretch {
  int first = 0, last = 0;
};

DriftRun simulateDrift(double drift, uint64_t jitter, int stepAt = 0, double step = 0,
                       const DeliveryShift& shift = nullptr, size_t fragmentFrames = 73,
                       Stretch apart = {}) {
  MixInput input(smallMix());
  constexpr int kCycles = 60000;
  constexpr int kSettled = 6000;
  std::vector<float> fragment(fragmentFrames);
  std::vector<float> out(80);
  size_t made = 0;
  DriftRun run;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    const double now = 80.0 * cycle;
    for (;;) {
      const double completed = static_cast<double>(made + fragmentFrames) / (1 + drift);
      const double shifted = shift ? shift(completed) : 0.0;
      if (shifted == kLost) {
        if (completed > now) break;
        made += fragmentFrames;
        continue;
      }
      const double late = static_cast<double>((made * 7919) % (jitter + 1)) +
                          (stepAt > 0 && cycle >= stepAt ? step : 0.0) + shifted;
      const double arrives = completed + late;
      if (arrives > now) break;
      for (size_t i = 0; i < fragmentFrames; ++i) fragment[i] = static_cast<float>(made + i);
      input.push(fragment, std::max(0.0, arrives - (now - 80.0)));
      made += fragmentFrames;
    }
    std::fill(out.begin(), out.end(), 0.0f);
    const bool playing = !input.priming();
    input.addCycleTo(out);
    if (playing && input.priming()) ++run.dryCycles;
    if (cycle < kSettled || input.priming()) continue;
    run.largestPpm = std::max(run.largestPpm, std::abs(input.correctionPpm()));
    for (size_t i = 1; i < out.size(); i += 8) {
      // Where it reads on steadily: not across a skip back to its place, where the reader's taps
      // span frames made apart.
      if (std::abs(out[i] - out[i - 1] - 1.0f) > 0.01f) continue;
      // The frame read was made at index / (1 + drift); it comes out at now + i.
      const double delay = now + static_cast<double>(i) - out[i] / (1 + drift);
      const bool isApart = cycle >= apart.first && cycle < apart.last;
      double& lowest = isApart ? run.lowestDelayApart : run.lowestDelay;
      double& highest = isApart ? run.highestDelayApart : run.highestDelay;
      lowest = std::min(lowest, delay);
      highest = std::max(highest, delay);
    }
  }
  run.finalPpm = input.correctionPpm();
  return run;
}

// A clock 300 or 1000 ppm away, both ways: after the first minute every frame waits the same
// time (within 5 ms) between being made and being read, and the input never runs dry.
TEST(MixInput, HoldsADriftingInputAtItsPlaceInTime) {
  for (const double drift : {300e-6, -300e-6, 1000e-6, -1000e-6}) {
    SCOPED_TRACE(drift);
    const DriftRun run = simulateDrift(drift, 9);
    EXPECT_EQ(run.dryCycles, 0);
    EXPECT_LE(run.highestDelay - run.lowestDelay, 40.0)
        << "from " << run.lowestDelay << " to " << run.highestDelay << " frames";
    EXPECT_NEAR(run.finalPpm, drift * 1e6, 0.1 * std::abs(drift) * 1e6);
  }
}

// A stream on the mix's own clock whose fragments come with the jitter of a busy server (up
// to a cycle and a half), or whose server starts delivering 4 ms later or earlier for good, is
// not chased: bending its timing would only disturb what follows it (an echo canceller that
// learned where the echo lies). A step is given back over minutes, at a few tens of ppm, far
// below what the canceller's delay stage follows.
TEST(MixInput, NeitherJitterNorAStepOfTheServerBendsAStreamOnTheMixsClock) {
  struct Case {
    const char* name;
    uint64_t jitter;
    int stepAt;
    double step;
  };
  for (const Case& c :
       {Case{"jitter", 120, 0, 0}, Case{"a step as it begins", 9, 60, 32},
        Case{"a step later", 9, 20000, 32}, Case{"a step earlier", 9, 20000, -32}}) {
    SCOPED_TRACE(c.name);
    const DriftRun run = simulateDrift(0, c.jitter, c.stepAt, c.step);
    EXPECT_EQ(run.dryCycles, 0);
    EXPECT_LE(run.largestPpm, c.step == 0 ? 20 : 50);
  }
}

// A stream's first seconds are not yet how its server delivers it: PipeWire's pulse server hands
// a new stream's fragments (a quantum at a time, two to three cycles) some 15 ms later after its
// first second or two. The level after that is the stream's place from then on, not a step to
// give back over the next minutes, which would move its sound by as much against every other
// stream's: its delay from made to read stays put, and nothing is corrected. (Later steps are
// given back as before.)
TEST(MixInput, AStepWhileAStreamSettlesIsItsPlaceForGood) {
  for (const double step : {120.0, -120.0}) {
    SCOPED_TRACE(step);
    const DriftRun run = simulateDrift(0, 9, 250, step, nullptr, 240);
    EXPECT_EQ(run.dryCycles, 0);
    EXPECT_LE(run.highestDelay - run.lowestDelay, 20.0)
        << "from " << run.lowestDelay << " to " << run.highestDelay << " frames";
    EXPECT_LE(run.largestPpm, 20);
  }
}

// A machine that is busy now and then: for stretches of 5 to 55 s most fragments come up to a
// cycle and a half late, then again within a millisecond, for ten minutes. Lateness says
// nothing of when the frames were made: they keep their place in time through it (within the
// lateness a margin must absorb anyway), and no drift is made of it.
TEST(MixInput, ABusyMachineNowAndThenIsNotTakenForADrift) {
  std::vector<int> changes{0};
  for (int k = 1; changes.back() < 60000; ++k) {
    changes.push_back(changes.back() + 500 * (1 + (k * 7919) % 11));
  }
  const DeliveryShift busyNowAndThen = [&](double completed) {
    const auto stretch =
        std::upper_bound(changes.begin(), changes.end(), static_cast<int>(completed / 80)) -
        changes.begin();
    return stretch % 2 == 0 ? static_cast<double>(static_cast<uint64_t>(completed) * 104729 % 121)
                            : 0.0;
  };
  const DriftRun run = simulateDrift(0, 9, 0, 0, busyNowAndThen);
  EXPECT_LE(run.highestDelay - run.lowestDelay, 16.0)
      << "from " << run.lowestDelay << " to " << run.highestDelay << " frames";
  // When the first busy stretch comes, the margin proves too small: the input primes again and
  // measures its drift anew, a few seconds of an estimate within 150 ppm. Back at its place in
  // time with the margin it had, it may run dry once more before it keeps a larger one (the late
  // fragments it then holds); never again after that.
  EXPECT_LE(run.dryCycles, 2);
  EXPECT_LE(run.largestPpm, 150);
  EXPECT_LE(std::abs(run.finalPpm), 20);
}

// A stream read onto the mix in a simulation: fragments of its size, made on a clock kDrift
// away from the mix's, each delivered with jitter and `shift` (frames, by cycle) late. Each
// frame carries its index (within 2^20, which a float holds to a sixteenth of a frame).
struct Feed {
  MixInput input;
  size_t fragment;
  uint64_t jitter;
  std::function<double(int cycle)> shift;
  size_t made = 0;
  std::vector<float> out = std::vector<float>(80);

  static constexpr double kDrift = 60e-6;
  static constexpr size_t kWrap = size_t{1} << 20;

  void runCycle(int cycle) {
    const double now = 80.0 * cycle;
    std::vector<float> data(fragment);
    for (;;) {
      const double late = static_cast<double>((made * 7919) % (jitter + 1)) + shift(cycle);
      const double arrives = static_cast<double>(made + fragment) / (1 + kDrift) + late;
      if (arrives > now) break;
      for (size_t i = 0; i < fragment; ++i) data[i] = static_cast<float>((made + i) % kWrap);
      input.push(data, std::max(0.0, arrives - (now - 80.0)));
      made += fragment;
    }
    std::fill(out.begin(), out.end(), 0.0f);
    input.addCycleTo(out);
  }
};

// How many frames apart two feeds' outputs are at frame i of the cycle, if both read on
// steadily there (read across a wrap, a value is neither index, and far from the one before).
std::optional<double> framesApart(const Feed& a, const Feed& b, size_t i) {
  const auto steady = [i](const Feed& feed) {
    return std::abs(feed.out[i] - feed.out[i - 1] - 1.0f) < 0.01f;
  };
  if (!steady(a) || !steady(b)) return std::nullopt;
  double apart = static_cast<double>(a.out[i]) - b.out[i];
  if (std::abs(apart) > Feed::kWrap / 2) apart -= std::copysign(double{Feed::kWrap}, apart);
  return apart;
}

// Two streams from one device clock 60 ppm off the mix's, as a laptop's speakers and microphone
// are: fragments of other sizes and jitter, and the second one's server wanders, delivering up
// to 12 frames later and back again over 40 s (a latency it keeps changing), which bends its own
// measure of the drift by some 100 ppm one way and the other. Read through one InputDrifts, the
// two are read at one ratio, the first one's, so the frames that come out together were made
// together, within a fraction of a frame, for ten minutes: the echo of one in the other stands
// still for a canceller.
TEST(MixInput, InputsOnOneClockAreReadAtOneRatio) {
  auto drifts = std::make_shared<InputDrifts>();
  const auto wander = [](int cycle) {
    return 12 * std::abs(std::fmod(cycle / 4000.0, 1.0) * 2 - 1);  // 12, 0, 12 frames
  };
  Feed feeds[] = {{MixInput(smallMix(), drifts), 73, 9, [](int) { return 0.0; }},
                  {MixInput(smallMix(), drifts), 61, 30, wander}};
  double lowest = 1e9, highest = -1e9;
  for (int cycle = 1; cycle <= 60000; ++cycle) {
    for (Feed& feed : feeds) feed.runCycle(cycle);
    if (cycle < 6000) continue;
    ASSERT_FALSE(feeds[0].input.priming() || feeds[1].input.priming()) << "cycle " << cycle;
    for (size_t i = 1; i < 80; i += 8) {
      if (const auto apart = framesApart(feeds[0], feeds[1], i)) {
        lowest = std::min(lowest, *apart);
        highest = std::max(highest, *apart);
      }
    }
  }
  EXPECT_LE(highest - lowest, 0.5) << "from " << lowest << " to " << highest << " frames apart";
  EXPECT_EQ(feeds[0].input.correctionPpm(), feeds[1].input.correctionPpm());
  EXPECT_NEAR(feeds[0].input.correctionPpm(), 60, 10);
}

// The second of two streams on one clock starts coming later, 40 frames over four seconds (its
// server delivers otherwise, too gradually to be a step): the pull back into its band moves its
// sound against the first's, and pulledFrames() says by how much, within a fraction of a frame,
// all along. A canceller that pairs the two follows the echo path by it. (Later its drift measure,
// bent by the change, parts from the first's for a while; that move is the reading's, not the
// pull's.)
TEST(MixInput, PulledFramesSayHowFarThePullMovedAStream) {
  auto drifts = std::make_shared<InputDrifts>();
  const auto ramp = [](int cycle) { return 40 * std::clamp((cycle - 3000) / 400.0, 0.0, 1.0); };
  Feed feeds[] = {{MixInput(smallMix(), drifts), 73, 9, [](int) { return 0.0; }},
                  {MixInput(smallMix(), drifts), 61, 9, ramp}};
  std::optional<double> start;
  double moved = 0;
  for (int cycle = 1; cycle <= 5000; ++cycle) {
    for (Feed& feed : feeds) feed.runCycle(cycle);
    if (cycle < 2000) continue;
    const double pulled = feeds[1].input.pulledFrames() - feeds[0].input.pulledFrames();
    for (size_t i = 1; i < 80; i += 8) {
      const auto apart = framesApart(feeds[1], feeds[0], i);
      if (!apart) continue;
      if (!start) start = *apart - pulled;
      moved = std::max(moved, std::abs(*apart - *start));
      ASSERT_NEAR(*apart - pulled, *start, 0.25) << "cycle " << cycle;
    }
  }
  EXPECT_GT(moved, 15.0);
}

// A device held up for a moment (the server or the machine stalled) delivers what it made
// meanwhile in a heap. The cycles it missed went out as silence; once it is back its frames
// are where they were in time, not later by the stall. Also where its server delivers more
// than a cycle at a time (PulseAudio's monitors some 15 ms, PipeWire's quanta 21 ms, against
// 10 ms cycles): the heap's newest frame was then made up to a fragment before it came, and
// measured by it the stream came back up to a fragment later, for good. And where the heap is
// handed over in pieces, a pipe's worth a cycle (PulseAudio's pipe source: 4096 frames): the
// pieces after the first were taken for a backlog and skipped down to the margin, and the
// stream came back earlier than its place, its sound of that time lost. And where part of what
// was made meanwhile never came: the heap was cut by what its newest frame would say had it
// been a fragment old, the stream came back up to a fragment early, ran dry at once and primed
// again, 50-290 frames off its place for good.
TEST(MixInput, AStreamHeldUpForAMomentComesBackAtItsPlaceInTime) {
  struct Heap {
    bool inPieces;
    bool partLost;
    bool endsFresh;
  };
  for (const Heap heap : {Heap{false, false, false}, Heap{true, false, false},
                          Heap{false, true, false}, Heap{false, true, true}}) {
    for (const size_t fragment : {73, 120, 200}) {
      for (const int stall : {6, 10, 20, 50}) {  // cycles: 60 ms to half a second
        // Less lost than a burst (two fragments here) is no more than the heap's newest frame's
        // age may be: that cannot be told from nothing lost, and the stream comes back as though
        // nothing were.
        if (heap.partLost && stall * 80 / 2 < 2 * static_cast<int>(fragment)) continue;
        for (const double drift : {300e-6, -300e-6}) {
          SCOPED_TRACE(testing::Message()
                       << fragment << "-frame fragments, held up " << stall << " cycles, "
                       << drift * 1e6 << " ppm" << (heap.inPieces ? ", handed over in pieces" : "")
                       << (heap.partLost ? ", the first half lost" : "")
                       << (heap.endsFresh ? ", the last just made" : ""));
          // What is completed meanwhile comes when it ends: at once, or 680 frames (8.5 cycles)
          // a cycle. Or the first half of it never comes, as when a device's buffer overran
          // while its server stood still (PipeWire then loses quanta): then the time that went
          // out as silence no longer says how much of the heap to drop, only its frames' delay
          // does. It ends at a time of its own, or as a fragment is complete, which then comes as
          // soon as it is made: a device that drives its server's cycles itself, as a headset's
          // microphone does on PipeWire, went on through the hold-up.
          const DeliveryShift heldUp = [stall, heap, fragment, drift](double completed) {
            constexpr double kFrom = 80.0 * 30000;
            double until = kFrom + 80.0 * stall;
            if (heap.endsFresh) {
              const double size = static_cast<double>(fragment) / (1 + drift);
              until = std::ceil(until / size) * size + 0.5;
            }
            if (completed < kFrom || completed >= until) return 0.0;
            if (heap.partLost && completed < (kFrom + until) / 2) return kLost;
            const double piece =
                heap.inPieces ? 80.0 * std::floor((completed - kFrom) / 680.0) : 0.0;
            return until + piece - completed;
          };
          // Where part of it was lost, the stream comes back no earlier than its place, and later
          // by no more than the heap's newest frame's age, until its delay is measured (a second
          // after it plays again); at its place after that.
          const Stretch untilMeasured =
              heap.partLost ? Stretch{30000, 30000 + stall + 150} : Stretch{};
          const DriftRun run = simulateDrift(drift, 9, 0, 0, heldUp, fragment, untilMeasured);
          EXPECT_LE(run.highestDelay - run.lowestDelay, 40.0)
              << "from " << run.lowestDelay << " to " << run.highestDelay << " frames, "
              << run.dryCycles << " dry";
          if (heap.partLost) {
            EXPECT_GE(run.lowestDelayApart, run.lowestDelay - 20.0);
            EXPECT_LE(run.highestDelayApart,
                      run.highestDelay + static_cast<double>(fragment) + 20.0);
          }
          EXPECT_EQ(run.dryCycles, 1);
        }
      }
    }
  }
}

// A player paused for a moment and playing on: its sound comes at its own pace again, and none
// of it is dropped as if it were a held-up heap, whatever its server's pace (each frame carries
// its index; the input plays them all, in order). In the real settings' proportions, and with
// PipeWire's way of delivering: at each cycle of its graph (1024 frames, 171 here) it sends what
// it has in whole fragments of the size asked for (10 ms), so 20 ms at a time and now and then
// 30. Before, such a stream was back from its pause up to a fragment above its margin, and that
// was cut as a backlog at once or half a second later: 10-35 ms of its sound lost each time.
// And it comes back where its sound lay in time before (the server plays it on from one of its
// cycles): primed afresh, with the margin grown by the 30 ms bursts since it began, it came back
// 20 ms later, and up to 9 ms off at the other paces.
TEST(MixInput, APausedPlayerPlaysOnWholeAndAtItsPlace) {
  struct Server {
    double cycleFrames;  // of its own graph
    size_t unit;         // it sends whole multiples of this
  };
  for (const Server server :
       {Server{73, 1}, Server{120, 1}, Server{200, 1}, Server{1024.0 / 6, 80}}) {
    for (const int pause : {6, 50}) {  // cycles
      for (const double phase : {0.0, 25.0, 50.0}) {
        SCOPED_TRACE(testing::Message()
                     << "server cycles of " << server.cycleFrames << " frames, paused " << pause
                     << " cycles, phase " << phase);
        MixInput input(tenMillisecondCycles(8000, 1));
        constexpr double kPauseAt = 80.0 * 3000;
        // Whole cycles of the server's: it plays a stream on from the start of one.
        const double pauseFrames =
            server.cycleFrames * std::round(80.0 * pause / server.cycleFrames);
        // The frames the player has made by `time`, none while it is paused.
        const auto madeBy = [&](double time) {
          return time <= kPauseAt ? time : std::max(kPauseAt, time - pauseFrames);
        };
        std::vector<float> frames;
        std::vector<float> out(80);
        size_t sent = 0;
        int serverCycle = 1;
        float last = 0;
        size_t missing = 0, repeated = 0;
        struct Range {
          double lowest = 1e9, highest = -1e9;
          void take(double delay) {
            lowest = std::min(lowest, delay);
            highest = std::max(highest, delay);
          }
        } before, after;
        for (int cycle = 1; cycle <= 4000; ++cycle) {
          const double now = 80.0 * cycle;
          for (;; ++serverCycle) {
            const double ends = server.cycleFrames * serverCycle;
            const double at = ends + phase + (serverCycle * 7919) % 10;
            if (at > now) break;
            const double unit = static_cast<double>(server.unit);
            const auto ready = static_cast<size_t>(madeBy(ends) / unit) * server.unit;
            if (ready <= sent) continue;
            frames.resize(ready - sent);
            for (float& frame : frames) frame = static_cast<float>(++sent);
            input.push(frames, std::max(0.0, at - (now - 80.0)));
          }
          std::fill(out.begin(), out.end(), 0.0f);
          input.addCycleTo(out);
          for (size_t i = 0; i < out.size(); ++i) {
            const float index = out[i];
            if (index == 0) continue;  // silence
            if (index > last + 1) missing += static_cast<size_t>(index - last - 1);
            if (index <= last) ++repeated;
            last = index;
            // Frame `index` was made at index, or a pause later; it is read at now + i.
            const double made = index <= kPauseAt ? index : index + pauseFrames;
            const double delay = now + static_cast<double>(i) - made;
            if (cycle >= 1000 && made < kPauseAt && now < kPauseAt) before.take(delay);
            if (made > kPauseAt) after.take(delay);
          }
        }
        EXPECT_EQ(missing, 0u);
        EXPECT_EQ(repeated, 0u);
        EXPECT_GT(last, 80.0f * 3900 - static_cast<float>(80 * pause));  // it did play on
        if (pause > 6) {  // longer than a late fragment's wait, which primes with more margin
          // Where its sound lay before, a push's newest frame having come up to a unit and the
          // jitter after it was made.
          EXPECT_GE(after.lowest, before.lowest - 10.0);
          EXPECT_LE(after.highest, before.highest + static_cast<double>(server.unit) + 10.0);
        }
      }
    }
  }
}

// A player moved to another sink: the server ends the monitor that heard it, and the one opened
// on the new sink hears it from then on; what it played between the two never comes (on
// PipeWire 0.3.65 the new monitor's first fragment came 36-59 ms after the old one's last). The
// new stream's sound goes where the old one's lay in time, the time between is silence of its
// length, and the clock is not kept waiting meanwhile. Spliced on, the moved player sounded up to
// 25 ms early against every other for good (8 ms on PulseAudio), short of its margin: on PipeWire
// the clock waited for it every few cycles from then on, and where that held the clock back for
// long it stepped the stream back, with a 50 ms gap.
TEST(MixInput, AMovedPlayerGoesOnAtItsPlaceWithWhatItsServerLostAsSilence) {
  constexpr double kQuantum = 1024.0 / 6;  // PipeWire's at 8 kHz, sent in whole 10 ms units
  constexpr size_t kUnit = 80;
  constexpr int kLastOldQuantum = 1400;
  // None lost: the new stream comes before the old one played out, and takes up where it ended.
  // Two quanta and more: after it ran dry.
  for (const int lostQuanta : {0, 1, 2, 5}) {
    SCOPED_TRACE(testing::Message() << lostQuanta << " quanta lost");
    MixInput input(tenMillisecondCycles(8000, 1));
    const int firstNewQuantum = kLastOldQuantum + 1 + lostQuanta;
    std::vector<float> frames;
    std::vector<float> out(80);
    size_t sent = 0, lastOld = 0, firstNew = 0;
    int quantum = 1;
    bool lateMeanwhile = false;
    std::vector<float> played;  // every output frame: the index of the frame read, 0 for silence
    for (int cycle = 1; cycle <= 4000; ++cycle) {
      const double now = 80.0 * cycle;
      for (;; ++quantum) {
        const double ends = kQuantum * quantum;
        const double at = ends + 25.0 + (quantum * 7919) % 10;
        if (at > now) break;
        if (quantum == kLastOldQuantum + 1) {
          input.close();
          lastOld = sent;
        }
        if (quantum == firstNewQuantum) {
          // The new monitor hears what the player made from the quantum before on.
          input.reopen();
          sent = static_cast<size_t>(ends - kQuantum);
          firstNew = sent + 1;
        }
        if (quantum > kLastOldQuantum && quantum < firstNewQuantum) continue;
        const auto ready = static_cast<size_t>(ends / kUnit) * kUnit;
        if (ready <= sent) continue;
        frames.resize(ready - sent);
        for (float& frame : frames) frame = static_cast<float>(++sent);
        input.push(frames, std::max(0.0, at - (now - 80.0)));
      }
      const bool waiting = quantum > kLastOldQuantum + 1 && quantum <= firstNewQuantum;
      lateMeanwhile |= waiting && input.late();
      std::fill(out.begin(), out.end(), 0.0f);
      input.addCycleTo(out);
      played.insert(played.end(), out.begin(), out.end());
    }
    EXPECT_FALSE(lateMeanwhile);
    // Frame `index` was made at `index` and read at the output frame's time. Where its taps reach
    // silence (the gap) the reader's kernel blurs the index, as it does a sound's edge: only frames
    // read with sound all around are looked at.
    constexpr auto kReach = static_cast<ptrdiff_t>(FractionalReader::kTaps);
    double beforeLowest = 1e9, beforeHighest = -1e9, afterLowest = 1e9, afterHighest = -1e9;
    float last = 0, lastOldPlayed = 0, firstNewPlayed = 0;
    size_t repeated = 0;
    for (ptrdiff_t at = kReach; at + kReach < static_cast<ptrdiff_t>(played.size()); ++at) {
      if (std::any_of(played.begin() + at - kReach, played.begin() + at + kReach + 1,
                      [](float index) { return index == 0; })) {
        continue;
      }
      const float index = played[static_cast<size_t>(at)];
      if (index <= last) ++repeated;
      last = index;
      const double delay = 80.0 + static_cast<double>(at) - index;  // cycle 1 is read at 80
      if (index <= static_cast<float>(lastOld)) {
        lastOldPlayed = index;
        if (at >= 80 * 1000) {
          beforeLowest = std::min(beforeLowest, delay);
          beforeHighest = std::max(beforeHighest, delay);
        }
      } else {
        if (firstNewPlayed == 0) firstNewPlayed = index;
        afterLowest = std::min(afterLowest, delay);
        afterHighest = std::max(afterHighest, delay);
      }
    }
    EXPECT_EQ(repeated, 0u);
    // Both streams played to their ends, none of their sound dropped but what never came.
    EXPECT_GE(lastOldPlayed, static_cast<float>(lastOld) - kReach);
    EXPECT_LE(firstNewPlayed, static_cast<float>(firstNew) + kReach);
    EXPECT_GT(last, 80.0f * 3990);
    // Where its sound lay before, the new stream's first push having come up to a unit and the
    // jitter after its newest frame was made.
    EXPECT_GE(afterLowest, beforeLowest - 10.0);
    EXPECT_LE(afterHighest, beforeHighest + static_cast<double>(kUnit) + 10.0);
  }
}

// Late fragments that come at once rather than a player's sound at its own pace: after a big
// delivery as it starts (PipeWire's pulse server hands a new stream its first 50 ms so), a stall
// of 80 ms, then part of what was made meanwhile in one push, no larger than that first one.
// Taken for a paused player back at its level, it played that push's worth late and slid back
// over minutes (traced on PipeWire: the system sound 33 ms late, then 6.5 ms back in 16 s); it
// primes afresh instead and holds wherever that puts it, steady, as it did before.
TEST(MixInput, LateFragmentsThatComeAtOnceAreNotTakenForAPausedPlayer) {
  MixInput input(tenMillisecondCycles(48000, 1));
  std::vector<float> frames;
  std::vector<float> out(480);
  size_t sent = 0;
  const auto send = [&](size_t count) {
    frames.resize(count);
    for (float& frame : frames) frame = static_cast<float>(++sent);
    input.push(frames, 0);
  };
  double lowest = 1e9, highest = -1e9;
  for (int cycle = 1; cycle <= 3000; ++cycle) {
    if (cycle == 10) {
      send(2880);
    } else if (cycle == 1008) {
      send(2400);  // the rest of the stall's frames never come
    } else if (cycle < 1000 || cycle > 1008) {
      send(480);
    }
    std::fill(out.begin(), out.end(), 0.0f);
    input.addCycleTo(out);
    if (cycle < 1100) continue;
    // Frames are numbered as sent, so a steady delay is a steady place.
    for (size_t i = 0; i < out.size(); ++i) {
      const double delay = 480.0 * cycle + static_cast<double>(i) - out[i];
      lowest = std::min(lowest, delay);
      highest = std::max(highest, delay);
    }
  }
  EXPECT_LE(highest - lowest, 2.0) << "from " << lowest << " to " << highest;
}

// The whole server stalled for 300 ms, and its streams handed back as PipeWire was traced doing
// it: a first piece of one graph cycle, at the stream's level, and the rest of what was held up
// over the next second and more; or at once a push already a cycle beyond its level. Both had it
// play on 23-55 ms late, as a paused player would have come back. The other input (the microphone)
// ran dry with it: a stall, and the stream goes back to its place in time, however late the last
// piece. Where the other input played on, a push beyond the level is a player back from a pause
// (PipeWire hands one its first 50 ms at once), and none of its sound is dropped.
TEST(MixInput, BackFromAStallOfEveryInputAStreamGoesBackToItsPlace) {
  struct Case {
    const char* name;
    bool inPieces;
    bool otherStalls;
  };
  for (const Case c : {Case{"in pieces, a stall", true, true},
                       Case{"at once beyond its level, a stall", false, true},
                       Case{"at once beyond its level, a pause of its own", false, false}}) {
    SCOPED_TRACE(c.name);
    const auto stalls = std::make_shared<InputStalls>();
    MixInput input(tenMillisecondCycles(48000, 1), nullptr, stalls);
    MixInput other(tenMillisecondCycles(48000, 1), nullptr, stalls);
    std::vector<double> cameAt;  // by frame: when it was pushed
    std::vector<float> frames;
    const auto send = [&](size_t count, int cycle) {
      frames.resize(count);
      for (float& frame : frames) {
        frame = static_cast<float>(cameAt.size() + 1);
        cameAt.push_back(480.0 * (cycle - 1));
      }
      input.push(frames, 0);
    };
    std::vector<float> out(480);
    const std::vector<float> steady(480, 0.5f);
    double beforeLowest = 1e9, beforeHighest = -1e9, afterLowest = 1e9, afterHighest = -1e9;
    float last = 0;
    size_t missing = 0;
    for (int cycle = 1; cycle <= 2000; ++cycle) {
      stalls->cycleFellDue();
      const bool held = cycle >= 1000 && cycle < 1030;
      if (cycle == 10) {
        send(2880, cycle);  // a new stream's first 50 ms at once
      } else if (cycle == 1030) {
        send(c.inPieces ? 967 : 2400, cycle);
      } else if (!held) {
        send(480, cycle);
      }
      if (c.inPieces && cycle == 1050) send(2200, cycle);
      if (c.inPieces && cycle == 1150) send(330, cycle);  // its last piece, after the first check
      if (!held || !c.otherStalls) other.push(steady, 0);
      std::fill(out.begin(), out.end(), 0.0f);
      input.addCycleTo(out);
      std::vector<float> otherOut(480);
      other.addCycleTo(otherOut);
      for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == 0) continue;
        const auto index = static_cast<size_t>(out[i]);
        if (cycle >= 1000 && out[i] > last + 1) missing += static_cast<size_t>(out[i] - last - 1);
        last = out[i];
        const double delay = 480.0 * cycle + static_cast<double>(i) - cameAt[index - 1];
        if (cycle >= 200 && cycle < 1000) {
          beforeLowest = std::min(beforeLowest, delay);
          beforeHighest = std::max(beforeHighest, delay);
        } else if (cycle >= 1250) {
          afterLowest = std::min(afterLowest, delay);
          afterHighest = std::max(afterHighest, delay);
        }
      }
    }
    if (c.otherStalls) {
      EXPECT_GE(afterLowest, beforeLowest - 10.0);
      EXPECT_LE(afterHighest, beforeHighest + 10.0)
          << "before " << beforeLowest << " to " << beforeHighest << ", after " << afterLowest;
    } else {
      EXPECT_EQ(missing, 0u);
    }
  }
}

// The clock waits up to 50 ms (400 frames here) for an input that is late when a cycle falls
// due, as the real one does. A stream of `fragment`-frame fragments whose server delivers them
// `shift` frames later from `shiftAt` (in cycles) on (a stream moved to a sink with a longer
// latency), for `cycles` cycles: how late the clock rendered the least late of the last 100
// cycles (it waits now and then for a stream that delivers in long fragments, but not always),
// and how many cycles of the input were silent once it first played.
struct WaitingClockRun {
  double leastLagAtTheEnd = 1e9;  // frames after its due time
  int silentCycles = 0;
  int stepsBack = 0;
};

WaitingClockRun simulateWaitingClock(size_t fragment, double shift, int shiftAt, int cycles) {
  MixInput input(smallMix());
  constexpr double kWait = 400;
  std::vector<float> frames(fragment, 0.5f);
  std::vector<float> out(80);
  size_t made = 0;
  const auto arrival = [&] {
    const double end = static_cast<double>(made + fragment);
    return end + static_cast<double>((made * 7919) % 10) + (end >= 80.0 * shiftAt ? shift : 0.0);
  };
  double clockAt = 0, lastDue = 0;
  bool played = false;
  WaitingClockRun run;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    const double due = 80.0 * cycle;
    const auto pushNext = [&] {
      input.push(frames, std::max(0.0, arrival() - lastDue));
      made += fragment;
    };
    double wake = std::max(due, clockAt);
    while (arrival() <= wake) pushNext();
    input.cycleFellDue(wake - due > 40);
    while (input.late() && arrival() <= due + kWait) {
      wake = std::max(wake, arrival());
      pushNext();
    }
    if (input.late()) wake = due + kWait;
    clockAt = wake;
    std::fill(out.begin(), out.end(), 0.0f);
    const bool silent = input.addCycleTo(out) < out.size();
    played = played || !silent;
    run.silentCycles += played && silent;
    run.stepsBack += input.steppedBack();
    lastDue = due;
    if (cycle > cycles - 100) run.leastLagAtTheEnd = std::min(run.leastLagAtTheEnd, wake - due);
  }
  return run;
}

// A stream that comes later for good, by more than its margin but within the clock's wait, keeps
// the clock waiting and never runs dry: it must not hold the whole output back for good (before,
// 15-24 ms here, for good). It steps back once, 50-70 ms of its sound silent, and the clock is on
// time again. A step within
// its margin, and fragments longer than the margin (waited for now and then), change nothing.
TEST(MixInput, AStreamThatComesLaterForGoodDoesNotHoldTheClockBack) {
  struct Case {
    const char* name;
    size_t fragment;
    double shift;
    int mostSilent;
  };
  for (const Case& c :
       {Case{"later by 35 ms", 73, 280, 6}, Case{"later by 45 ms", 73, 360, 7},
        Case{"in fragments of 19 ms, later by 45 ms", 150, 360, 7},
        Case{"later within the margin", 73, 100, 0}, Case{"fragments of 64 ms", 512, 0, 0}}) {
    SCOPED_TRACE(c.name);
    const WaitingClockRun run = simulateWaitingClock(c.fragment, c.shift, 1000, 2000);
    EXPECT_EQ(run.leastLagAtTheEnd, 0.0);
    EXPECT_LE(run.silentCycles, c.mostSilent);
    EXPECT_EQ(run.stepsBack, c.mostSilent > 0 ? 1 : 0);
  }
}

// Between its samples a tone reads as the tone at that moment, through the whole band a mix
// carries.
TEST(FractionalReader, ReadsATonesValueBetweenItsSamples) {
  constexpr double kRate = 48000;
  for (const double frequency : {440.0, 4000.0, 16000.0}) {
    for (const double fraction : {0.0, 0.25, 0.37, 0.5, 0.90}) {
      SCOPED_TRACE(testing::Message() << frequency << " Hz at +" << fraction);
      std::array<float, FractionalReader::kTaps> weights{};
      FractionalReader::weights(fraction, weights);
      double worst = 0;
      for (int at = 100; at < 200; ++at) {
        double value = 0;
        for (int tap = 0; tap < FractionalReader::kTaps; ++tap) {
          const int frame = at - (FractionalReader::kHalfTaps - 1) + tap;
          value += weights[tap] * std::sin(2 * M_PI * frequency * frame / kRate);
        }
        const double exact = std::sin(2 * M_PI * frequency * (at + fraction) / kRate);
        worst = std::max(worst, std::abs(value - exact));
      }
      EXPECT_LT(20 * std::log10(worst + 1e-12), frequency < 10000 ? -70.0 : -40.0);
    }
  }
}

// The sum is taken per channel of interleaved frames, over the taps asked for (fewer at the end
// of a closing input), and added onto what the mix holds: the kernel read from the four-lane
// rows (mono, stereo, every tap) gives what the tabulated weights give, at every fraction,
// including the last stretch before the next whole frame.
TEST(FractionalReader, AddsEachChannelsSumOntoItsOwn) {
  constexpr int kTaps = FractionalReader::kTaps;
  const struct {
    int channels, taps;
  } cases[] = {{1, kTaps}, {2, kTaps}, {3, kTaps}, {1, 9}, {2, 5}};
  for (const auto& c : cases) {
    for (const double fraction : {0.001, 0.37, 0.5, 0.999999}) {
      SCOPED_TRACE(testing::Message()
                   << c.channels << " channels, " << c.taps << " taps, +" << fraction);
      std::array<float, kTaps> weights{};
      FractionalReader::weights(fraction, weights);
      std::vector<float> frames(kTaps * c.channels);
      for (int i = 0; i < kTaps * c.channels; ++i)
        frames[i] = static_cast<float>(std::sin(1.7 * i + 0.3 * (i % c.channels)));
      std::vector<float> out(c.channels);
      for (int channel = 0; channel < c.channels; ++channel)
        out[channel] = 0.25f * static_cast<float>(channel);
      FractionalReader::addAt(fraction, frames.data(), c.channels, out.data(), c.taps);
      for (int channel = 0; channel < c.channels; ++channel) {
        double expected = 0.25 * channel;
        for (int tap = 0; tap < c.taps; ++tap)
          expected += double{frames[tap * c.channels + channel]} * weights[tap];
        EXPECT_NEAR(out[channel], expected, 1e-6) << "channel " << channel;
      }
    }
  }
}

TEST(CycleClock, CyclesTakenEqualTimeElapsed) {
  using namespace std::chrono;
  CycleClock clock(milliseconds(10));
  const auto t0 = CycleClock::Clock::time_point{} + hours(5);
  clock.start(t0);
  EXPECT_EQ(clock.take(t0), 0u);
  EXPECT_EQ(clock.take(t0 + microseconds(9999)), 0u);
  EXPECT_EQ(clock.take(t0 + milliseconds(10)), 1u);
  EXPECT_EQ(clock.nextDue(), t0 + milliseconds(20));
  // A late wake-up catches up; an early one or a step back takes nothing.
  EXPECT_EQ(clock.take(t0 + milliseconds(255)), 24u);
  EXPECT_EQ(clock.take(t0 + milliseconds(100)), 0u);
  EXPECT_EQ(clock.take(t0 - milliseconds(1)), 0u);
  EXPECT_EQ(clock.take(t0 + minutes(10)), 60000u - 25u);
  EXPECT_EQ(clock.delivered(), 60000u);
}

// The clock is held back when it comes to a cycle well after its time because it waited for a
// late input; the cycles it missed while held up itself fall due together, when it woke, and
// catching up on them must not count (else a stream would be made to step back after every
// hold-up of the process, a break in its sound).
TEST(OutputClock, IsBehindOnlyWhenItWaitedNotWhenItCatchesUpAfterAHoldUp) {
  using std::chrono::milliseconds;
  const OutputClock::Clock::time_point due{std::chrono::seconds(100)};
  struct Case {
    const char* name;
    milliseconds sincePreviousDue;
    milliseconds late;
    bool behind;
  };
  for (const Case& c :
       {Case{"on time", milliseconds(10), milliseconds(0), false},
        Case{"a moment late", milliseconds(10), milliseconds(4), false},
        Case{"after a wait", milliseconds(10), milliseconds(25), true},
        Case{"catching up after a hold-up", milliseconds(0), milliseconds(25), false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutputClock::behind({7, due}, due - c.sincePreviousDue, due + c.late), c.behind);
  }
}

// Each call is told when its cycle fell due, also the calls that catch up after one that took
// long: the mix waits for a late input relative to that time, not to when it was called.
TEST(CycleThread, EachCycleIsToldWhenItFellDue) {
  using namespace std::chrono;
  std::mutex lock;
  std::vector<CycleThread::Clock::time_point> dues;
  {
    CycleThread thread(milliseconds(10), "test-clock", [&](CycleThread::Clock::time_point due) {
      std::unique_lock hold(lock);
      dues.push_back(due);
      const bool first = dues.size() == 1;
      hold.unlock();
      if (first) std::this_thread::sleep_for(milliseconds(35));
    });
    for (;;) {
      std::this_thread::sleep_for(milliseconds(5));
      std::lock_guard hold(lock);
      if (dues.size() >= 6) break;
    }
  }
  for (size_t i = 1; i < dues.size(); ++i) EXPECT_EQ(dues[i] - dues[i - 1], milliseconds(10));
}

}  // namespace
}  // namespace pavrel::audio
