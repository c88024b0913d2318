#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/input_drifts.h"
#include "audio/input_stalls.h"

namespace pavrel::audio {

// How a MixInput holds its buffer; every figure is in frames of the mix's rate.
struct MixInputSettings {
  uint32_t channels = 2;
  uint32_t cycleFrames = 480;  // what the mix takes from each input per cycle
  // Least the buffer should hold right after a cycle: the margin against a late delivery. The
  // fill is left alone from there to a cycle and the largest burst above (two cycles where the
  // server delivers a cycle at a time). Each time the input runs dry and is back at once (late,
  // not paused) the margin grows by this much, up to maxTargetFrames.
  uint32_t targetFrames = 240;
  uint32_t maxTargetFrames = 960;
  // A backlog beyond that band + this is dropped, so that latency stays bounded.
  uint32_t excessFrames = 960;
  uint32_t capacityFrames = 48000;  // most it keeps; the oldest frames give way to newer ones
  uint32_t controlCycles = 50;      // cycles between two corrections of the ratio
};

// The settings for an input read in 10 ms cycles at `rate` (a multiple of 100): 5 ms of margin
// against a late fragment (up to 40 ms for one that keeps arriving late on a busy machine),
// and a backlog of 10 ms beyond the band is skipped, so that on a machine that keeps up a
// sound's way to the output stays well within 50 ms.
MixInputSettings tenMillisecondCycles(uint32_t rate, uint32_t channels);

// One stream of audio on its way into the system mix. It is filled at the pace of its own
// device's clock and read at the pace of the mix's clock, and the two drift apart (two sound
// cards differ by ~100 ppm, a headset's microphone up to 300). So it is read at a fractional
// position (FractionalReader) that advances by 1 + a correction of a few hundred ppm at most.
//
// The correction holds the input's delay, not merely its fill: each push says how long after
// the last cycle its frames came, so the fill at that moment less that time is how long the
// frames will wait before they are read. That measure moves smoothly with drift, where the fill
// itself jumps by a fragment whenever an extra one lands within a cycle. A fragment that comes
// late shows a shorter delay by its lateness, and nothing comes early: so the longest delay of a
// control period, its least late fragment, says where the frames lie in time, however busy the
// machine or the server. That level is held where it was once playing began: the drift is measured
// as the slope of that delay over the last minute (as it would have been without corrections),
// where a server's jitter averages out, and read at that ratio once it is precise (shared with
// the inputs on the same device clock, and approached smoothly: InputDrifts); what it has not
// taken up yet is pulled back once it leaves a band as narrow as the measure's noise allows. A
// sudden step of the delay (the server delivering otherwise, within one period or two) is kept,
// not chased, and given back over minutes. So an input keeps its place in time against the mix
// for hours, and a stream from a device on the mix's own clock is read unchanged (the reader is
// the identity at whole positions). A changed correction never clicks.
//
// An input that runs dry contributes silence and waits until it holds its target, a cycle and
// the largest burst it has delivered (at most maxTargetFrames) before it plays again
// (priming), so a stream that pauses comes back without crackle; one that paused once its level
// was known comes back at that level, where its sound lay in time before. Not thread-safe: its
// owner serialises every call.
class MixInput {
 public:
  // With `drifts`, its drift measure is published there, and it reads at the drift it shares
  // with the inputs on its device's clock (shareDrifts()). With `stalls`, it says there when it
  // runs dry, and back from running dry together with every other input (a stall), what comes
  // is a heap of held-up sound, put back at its place however it is handed over.
  explicit MixInput(const MixInputSettings& settings, std::shared_ptr<InputDrifts> drifts = nullptr,
                    std::shared_ptr<InputStalls> stalls = nullptr);
  ~MixInput();
  MixInput(const MixInput&) = delete;
  MixInput& operator=(const MixInput&) = delete;

  // Appends interleaved frames (a trailing partial frame is ignored) that came
  // `framesSinceCycle` (in frames of the mix's rate) after the last cycle was read.
  void push(std::span<const float> interleaved, double framesSinceCycle = 0);
  // Adds one cycle of this input (cycleFrames × channels samples) onto `mix`; returns how many
  // of its frames carried audio of this input rather than silence.
  uint32_t addCycleTo(std::span<float> mix);

  // Plays out what it holds without waiting to prime, then is finished(); reopen() undoes it.
  void close() { closing_ = true; }
  // The same sound again from a new stream (its player moved and a monitor opened on the new
  // sink): the new stream's sound goes where the old one's lay in time, and the time between,
  // whose sound never came, is silence of its length.
  void reopen();
  bool finished() const { return closing_ && ranDry_; }
  // Playing, but what it holds cannot fill the next cycle: its next fragment is due.
  bool late() const;
  // The clock woke for the next cycle, before it waits for late inputs (this one, if late now);
  // `clockBehind`: well after that cycle's time, because it waited for a late input before.
  void cycleFellDue(bool clockBehind);
  // The last cycle found the clock held back by this input for good, and it primes again with
  // a larger margin.
  bool steppedBack() const { return steppedBack_; }

  // Frames ahead of the read position.
  size_t bufferedFrames() const;
  bool priming() const { return priming_; }
  size_t targetFrames() const { return target_; }
  // Input frames read per mix frame, minus one, in parts per million.
  int32_t correctionPpm() const { return static_cast<int32_t>(std::lround(correction())); }
  // Input frames the pull back into the band has read beyond the drift read at, summed since
  // the input was made: how far it has moved this stream's sound earlier against an input on
  // the same clock (negative: later). The drift read at follows the device's clock; the pull
  // follows the delay's measure, which also moves where a server only delivers otherwise, and a
  // stage that pairs this stream with another (an echo canceller) follows it by this figure.
  double pulledFrames() const { return pulled_; }

 private:
  size_t frames() const;
  void appended(size_t count, double framesSinceCycle);
  // Reads `count` frames onto the start of `mix`; returns how many it had.
  uint32_t readInto(std::span<float> mix, uint32_t count);
  void skip(size_t count);
  void dropHistory();
  void observeLevel();
  // Takes a control period's delay: the level to hold, the noise of the measure, and a step of
  // the server's kept as the new level. False while there is no level to hold yet.
  bool followDelay(double delay);
  // Back from a heap no later than its place, its hold kept: once a period says how much later,
  // that much is skipped, unless it came back too far off for a heap's error.
  void checkPlace(double delay);
  // The delays the drift is measured from start again from the next period's, with no step kept.
  void restartDelayLine();
  void recordDelay(double delay);
  // The input's drift against the mix: the slope of the recorded delays.
  DriftMeasure measuredDrift() const;
  // Moves the drift it reads at toward `drift`, by as much as one cycle allows.
  void followDrift(double drift);
  // How far the delay may stray from the level held before it is pulled back (frames).
  double holdBand() const;
  // What it reads beyond its drift to pull a delay that left its band back into it, in ppm.
  double pullFor(double delay) const;
  double correction() const;
  // A cycle still priming: none of it played; after running dry, its time is owed.
  uint32_t staySilent();
  // The cycle after the new stream's first push since reopen(): silence goes before its frames
  // as far as they fall short of the level held.
  void rejoin();
  // Holds the level it was anchored at again, back from a gap (a pause, a new stream).
  void backAtLevel();
  // Its level is known and it is there, not still to be told after a heap (checkPlace()).
  bool levelHeld() const { return holdKnown_ && !placeToCheck_; }
  // Back from a pause: whether it plays from this cycle on at the level it was at, and how far
  // into the cycle it starts (what its frames fall short of that level).
  std::optional<uint32_t> resumeAtLevel();
  // The largest burst it has delivered, within a cycle and maxTargetFrames: what priming waits
  // for on top of a cycle and the margin, so that it lasts until the next burst.
  size_t primingBurst() const;
  // Of `heap` frames that came at once, how many put the stream beyond its place in time: what
  // came beyond a cycle's worth, as far as the newest frame's delay says it is behind if that
  // frame was made `newestAge` frames before it came.
  size_t heapBeyondPlace(size_t heap, double newestAge) const;
  void relearnHold() {
    holdKnown_ = false;
    placeToCheck_ = false;
    periodsUnheld_ = 0;
    periodDelay_ = -INFINITY;
  }
  // Input frames the reader advances per mix frame.
  double step() const { return 1.0 + correction() * 1e-6; }

  const MixInputSettings settings_;
  uint32_t target_;
  std::vector<float> buffer_;  // interleaved; live from start_ on
  size_t start_ = 0;
  double position_;  // read position in frames from start_
  bool priming_ = true;
  bool closing_ = false;
  // After reopen(): kAwaited, what it holds is the old stream's, played out without keeping the
  // clock waiting; kCame, the new stream's first pushes came, to be placed at the next cycle
  // (rejoin()); kPlaced, so placed while priming, it plays from that cycle on.
  enum class Rejoin { kNone, kAwaited, kCame, kPlaced };
  Rejoin rejoin_ = Rejoin::kNone;
  size_t rejoinedFrames_ = 0;       // the new stream's frames by then
  double rejoinDelay_ = -INFINITY;  // the least late of their pushes
  double rejoinLevel_ = 0;          // where the new stream's newest frame goes
  bool ranDry_ = false;
  double readingDriftPpm_ = 0;  // the drift it reads at, its own or shared, taken each cycle
  double pullPpm_ = 0;
  uint32_t cyclesObserved_ = 0;
  uint32_t cyclesSinceDry_ = UINT32_MAX;  // while priming: how long it has been dry
  uint32_t cyclesBehind_ = 0;             // in a row, the clock woke well after their time
  bool lateWhileBehind_ = false;          // this input kept it waiting meanwhile
  bool steppedBack_ = false;
  size_t pushedSinceCycle_ = 0;
  size_t largestBurst_ = 0;  // the most frames pushed between two cycles
  size_t dryBurst_ = 0;      // the same since it last ran dry
  size_t playingBurst_ = 0;  // the same while it played (not priming)
  size_t owedFrames_ = 0;    // while dry: the frames whose time went out as silence
  size_t lowestLevel_ = SIZE_MAX;
  double periodDelay_ = -INFINITY;  // over this control period, in frames
  double newestDelay_ = 0;          // the last push's
  // Priming since it ran dry: how long its frames would wait from the coming cycle on, as the
  // least late of its pushes since says.
  double resumeDelay_ = -INFINITY;
  size_t pushedSinceDry_ = 0;     // the frames pushed meanwhile
  bool cameBeyondLevel_ = false;  // its first delivery meanwhile, a cycle beyond its level
  double hold_ = 0;               // the delay held, once known
  double anchor_ = 0;      // the level it was taken at (and settled to), which steps return to
  double lastDelay_ = 0;   // the last control period's
  double lastChange_ = 0;  // its change from the one before, unless kept as a step
  bool holdKnown_ = false;
  bool placeToCheck_ = false;  // back from a heap up to its newest frame's age late
  // And, back from a stall, later by up to this much, told each period until one finds it at its
  // place: the time that went out as silence whose held-up sound may still come.
  double heapToCome_ = 0;
  int periodsUnheld_ = 0;
  int periodsHeld_ = 0;  // since the level was taken
  // The typical change of the delay's measure from one period to the next, in frames, and how
  // many periods it was learned from (at most ten).
  double noise_ = 0;
  int noiseSamples_ = 0;
  // Frames read beyond a cycle per cycle, summed: what the corrections took out of the delay.
  double corrected_ = 0;
  double pulled_ = 0;  // the pull's part of it
  // The last minute of control periods' delays as they would have been without corrections
  // or kept steps, the newest at delays_[(driftStart_ + driftCount_ - 1) % kDriftPeriods].
  static constexpr size_t kDriftPeriods = 120;
  std::array<double, kDriftPeriods> delays_{};
  size_t driftStart_ = 0;
  size_t driftCount_ = 0;
  double keptSteps_ = 0;  // steps kept since the level was taken
  // The last usable drift measured; kept while a stream that primed again measures anew.
  double driftPpm_ = 0;
  const std::shared_ptr<InputDrifts> drifts_;
  InputDrifts::Id driftId_ = 0;
  const std::shared_ptr<InputStalls> stalls_;
  InputStalls::Id stallId_ = 0;
};

}  // namespace pavrel::audio
