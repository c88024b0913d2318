#include "audio/mix_input.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "audio/fractional_reader.h"

namespace pavrel::audio {

namespace {

// The delay is held within a band around its level: 3 times the noise of its measure (how
// fragments fall against the cycles, how the server schedules them), and at least this many
// cycles; within it nothing is corrected, so an input on the mix's own clock is read unchanged.
constexpr double kHoldCycles = 0.2;
constexpr double kNoiseBands = 3;
// A change of the measured delay from one control period to the next beyond this many cycles
// (and beyond six times the noise) is a step, not drift (which moves it a twentieth of a cycle
// at 1000 ppm): the server changed how it delivers (another latency, a burst). Chased, it would
// bend the stream's timing for seconds, and an echo canceller downstream would lose the echo's
// place; it is kept instead, as the place the input holds from then on.
constexpr double kStepCycles = 0.1;
constexpr double kReturnPerPeriod = 0.01;
// Steps within this many periods of the level being taken (5 s) are the stream settling, not the
// server changing how it delivers: PipeWire's pulse server hands a new stream's fragments some
// 15 ms later after its first second or two. The level after them is the one to hold, for good;
// given back, such a step would move the stream's sound by as much against every other over the
// next minutes.
constexpr int kSettlingPeriods = 10;
// The noise is the mean of the last ten or so periods' changes, and known after four.
constexpr int kNoiseMemory = 10;
constexpr int kNoiseWarmup = 4;
// The drift is the slope of a line through the last minute of control periods' delays (as
// they would have been without corrections), taken once four seconds of them are in. The delay's
// own noise and a server's jitter average out over so many periods where the level does not:
// 300 ppm is found within a few ppm, and a stream on the mix's clock reads as one.
constexpr size_t kFirstDriftPeriods = 8;
// The correction per cycle of error beyond the band, at most kMaxPullPpm: what the drift
// measured has not yet taken up (the first seconds, a drift that changes) is pulled back within
// seconds.
constexpr double kPpmPerCycleOfError = 2000;
constexpr double kMaxPullPpm = 500;
// The drift an input reads at follows its measure smoothly rather than in steps: a reading
// ratio that changes by Δ moves the echo of the speakers in the microphone by Δ times the echo's
// delay (500 ms and 50 ppm: half a sample at 16 kHz), and a canceller follows a path that moves
// slowly far better than one that jumps. Settled within seconds all the same.
constexpr double kSlewSeconds = 5;
constexpr double kLeastSlewPpm = 2;
// 0.2 %: a pitch change of three cents at most, far beyond what two clocks drift apart.
constexpr double kMaxCorrectionPpm = 2000;
// Frames kept behind the read position: the reader's taps that look back.
constexpr size_t kHistory = FractionalReader::kHalfTaps - 1;
constexpr size_t kLookahead = FractionalReader::kHalfTaps;
// A stream that primes again within this many cycles of running dry was late, not paused: it
// refills in three cycles at its own pace.
constexpr uint32_t kLateCycles = 6;
// A clock that woke well after the time of this many cycles in a row is held back for good by
// an input it keeps waiting for, not late now and then: after a wait for one late fragment it
// catches up within a few cycles, and cycles missed while the clock itself was held up fall due
// when it wakes.
constexpr uint32_t kBehindCycles = 30;

}  // namespace

MixInputSettings tenMillisecondCycles(uint32_t rate, uint32_t channels) {
  const uint32_t cycle = std::max<uint32_t>(rate / 100, 1);
  return {.channels = std::max<uint32_t>(channels, 1),
          .cycleFrames = cycle,
          .targetFrames = std::max<uint32_t>(cycle / 2, 1),
          .maxTargetFrames = cycle * 4,
          .excessFrames = cycle,
          .capacityFrames = std::max<uint32_t>(rate, cycle * 8),
          .controlCycles = 50};
}

MixInput::MixInput(const MixInputSettings& settings, std::shared_ptr<InputDrifts> drifts,
                   std::shared_ptr<InputStalls> stalls)
    : settings_(settings),
      target_(std::min(settings.targetFrames, settings.maxTargetFrames)),
      position_(static_cast<double>(kHistory)),
      drifts_(std::move(drifts)),
      stalls_(std::move(stalls)) {
  if (drifts_) driftId_ = drifts_->add();
  if (stalls_) stallId_ = stalls_->add();
  // A stereo input holding its capacity, plus one push of slack before compaction.
  buffer_.reserve((settings_.capacityFrames + kHistory) * settings_.channels * 2);
  // Silence before the first frame, for the taps that look back.
  buffer_.assign(kHistory * settings_.channels, 0.0f);
}

MixInput::~MixInput() {
  if (drifts_) drifts_->remove(driftId_);
  if (stalls_) stalls_->remove(stallId_);
}

size_t MixInput::frames() const {
  return (buffer_.size() - start_) / settings_.channels;
}

size_t MixInput::bufferedFrames() const {
  const double ahead = static_cast<double>(frames()) - position_;
  return ahead > 0 ? static_cast<size_t>(ahead) : 0;
}

void MixInput::push(std::span<const float> interleaved, double framesSinceCycle) {
  const size_t count = interleaved.size() / settings_.channels;
  if (count == 0) return;
  if (rejoin_ == Rejoin::kAwaited) {
    // The new stream's first push; where it goes is told at the next cycle, from the least late
    // of what it delivered by then (a server may hand a fragment over in pieces).
    rejoin_ = Rejoin::kCame;
    rejoinedFrames_ = 0;
    rejoinDelay_ = -INFINITY;
  }
  const size_t samples = count * settings_.channels;
  if (start_ > 0 && buffer_.size() + samples > buffer_.capacity()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), interleaved.begin(),
                 interleaved.begin() + static_cast<ptrdiff_t>(samples));
  appended(count, framesSinceCycle);
  if (rejoin_ == Rejoin::kCame) {
    rejoinedFrames_ += count;
    rejoinDelay_ = std::max(rejoinDelay_, newestDelay_);
  }
}

void MixInput::appended(size_t count, double framesSinceCycle) {
  pushedSinceCycle_ += count;
  if (bufferedFrames() > settings_.capacityFrames) {
    skip(bufferedFrames() - settings_.capacityFrames);
  }
  // How long the newest frame will wait before the mix reads it; the longest of a period is
  // the least late.
  newestDelay_ = static_cast<double>(frames()) - position_ - framesSinceCycle;
  if (!priming_) periodDelay_ = std::max(periodDelay_, newestDelay_);
  if (priming_) {
    resumeDelay_ = std::max(resumeDelay_, newestDelay_);
    pushedSinceDry_ += count;
  }
}

void MixInput::cycleFellDue(bool clockBehind) {
  cyclesBehind_ = clockBehind ? cyclesBehind_ + 1 : 0;
  // The first wait of a stretch behind comes at a cycle on time.
  lateWhileBehind_ = (clockBehind && lateWhileBehind_) || late();
}

bool MixInput::late() const {
  if (priming_ || closing_ || rejoin_ == Rejoin::kAwaited || rejoin_ == Rejoin::kCame) {
    return false;
  }
  // The frame the reader's taps reach at the end of the cycle, as readInto() steps to it.
  const double last = position_ + (settings_.cycleFrames - 1) * step();
  return static_cast<size_t>(last) + kLookahead >= frames();
}

uint32_t MixInput::addCycleTo(std::span<float> mix) {
  followDrift(drifts_ ? drifts_->readingPpm(driftId_, driftPpm_) : driftPpm_);
  if (rejoin_ == Rejoin::kCame) rejoin();
  const size_t arrived = pushedSinceCycle_;
  largestBurst_ = std::max(largestBurst_, arrived);
  if (!priming_) {
    playingBurst_ = std::max(playingBurst_, arrived);
  } else if (cyclesSinceDry_ != UINT32_MAX) {
    dryBurst_ = std::max(dryBurst_, arrived);
  }
  pushedSinceCycle_ = 0;
  steppedBack_ = false;
  uint32_t leadIn = 0;  // frames of this cycle before it plays
  if (priming_ && !closing_) {
    const bool ranDryBefore = cyclesSinceDry_ != UINT32_MAX;
    // A new stream of its sound, already placed at its level.
    const bool rejoins = rejoin_ == Rejoin::kPlaced;
    // A first delivery since it ran dry already a cycle beyond its level: late fragments come
    // at once, or a player back from a pause (PipeWire's pulse server hands one its first 50 ms
    // at once).
    if (arrived > 0 && pushedSinceDry_ == arrived) {
      cameBeyondLevel_ = resumeDelay_ > anchor_ + settings_.cycleFrames;
    }
    // Every other input ran dry with it: its server or the machine stalled, and what comes is
    // sound held up meanwhile, in pieces of any size (one graph cycle first, the rest over the
    // next second or so, on PipeWire).
    const bool stalled = !rejoins && ranDryBefore && stalls_ && stalls_->stalledTogether(stallId_);
    // More than ever came between two cycles while it played is a heap of held-up fragments;
    // a paused player's sound comes at its own pace, and none of it is dropped. In a stall, so
    // is a first delivery beyond its level.
    const bool heaped =
        !rejoins && ranDryBefore && (dryBurst_ > playingBurst_ || (stalled && cameBeyondLevel_));
    // A player that paused and plays on, its level known: it comes back at that level, where
    // its sound lay in time before and where it played without running dry. Primed afresh, it
    // would come back wherever the margin (grown with every burst seen since it began) and the
    // way its fragments fall against the cycles put it, 30 ms later on PipeWire, and the system
    // sound would move as much against the microphone's, and an echo canceller lose its path.
    // Not after a first delivery beyond that level: it primes afresh.
    const bool resumes = !rejoins && ranDryBefore && !heaped && levelHeld() &&
                         cyclesSinceDry_ > kLateCycles && !cameBeyondLevel_;
    // It starts right after a burst came in, and must last until the next one: the target, a
    // cycle, and the largest burst seen (servers deliver 10 to 40 ms at a time; whether a burst
    // lands just before or just after a cycle is a matter of jitter).
    const size_t needed = settings_.cycleFrames + primingBurst() + target_;
    if (rejoins) {
      // It plays from this cycle on.
    } else if (resumes) {
      const std::optional<uint32_t> start = resumeAtLevel();
      if (!start) return staySilent();
      leadIn = *start;
    } else if (bufferedFrames() < needed) {
      return staySilent();
    }
    // Back from running dry with far more than that: its fragments were held up (the machine
    // or the server stalled) and came in a heap, and the cycles they were due in already went
    // out as silence. Played, they would only be skipped as a backlog half a second on, a
    // second break in the sound; so it comes back at its place in time, and the recording
    // breaks once, at the gap. (A new stream's first burst is sound not yet heard: kept.)
    const bool placeKnown = heaped && holdKnown_;
    bool placeUncertain = false;
    if (placeKnown) {
      // What came at once beyond a cycle's worth was made while its cycles went out as silence.
      // As much of it as puts the stream back at its place in time is dropped, so that it comes
      // back there rather than later by the hold-up, with the margin it kept before. That is the
      // time that went out, unless the heap's frames say it is less: its newest frame came up to
      // a fragment after it was made (servers deliver 10 to 40 ms at a time), so its delay says
      // where the stream is only within a fragment. Where even the least it can mean is short of
      // the time that went out, some of what was made meanwhile never came (a device's buffer
      // overran while its server stood still): as much is dropped as puts the newest frame at
      // its place if it was just made, never more, and the delay measured once it plays says
      // what is left (checkPlace()).
      const size_t mostBehind = heapBeyondPlace(dryBurst_, static_cast<double>(playingBurst_));
      placeUncertain = owedFrames_ > mostBehind;
      const size_t dropped = placeUncertain ? heapBeyondPlace(dryBurst_, 0) : owedFrames_;
      skip(dropped);
      owedFrames_ -= dropped;
      if (dropped > 0 && owedFrames_ > 0 && arrived > playingBurst_) {
        // Still short of its place, and the heap still coming: a server may hand it over in
        // pieces, a pipe's worth a cycle. What it holds is older than its place; played, it
        // would be heard late and the pieces after it skipped as a backlog, the stream earlier
        // than its place from then on. It waits, silent, for the next piece (as long as each
        // piece puts it nearer its place: a stream that now delivers more at a time plays on).
        return staySilent();
      }
    } else if (heaped && bufferedFrames() > needed + settings_.excessFrames) {
      // A heap with no place to go back to is cut down to the margin. A player that plays on
      // after a pause delivers at its own pace, and what it holds beyond the margin is its
      // newest sound: the last delivery overshot it.
      skip(bufferedFrames() - needed);
    }
    // Back from a stall, the time that went out whose sound has not come yet.
    heapToCome_ = stalled ? static_cast<double>(owedFrames_) : 0.0;
    owedFrames_ = 0;
    if (rejoins) rejoin_ = Rejoin::kNone;
    // Back as soon as it could be: its data was late rather than paused. That says the margin
    // is too small for how this stream's fragments and our cycles jitter; keep a larger one.
    if (!rejoins && cyclesSinceDry_ <= kLateCycles) {
      target_ = std::min(target_ + settings_.targetFrames, settings_.maxTargetFrames);
    }
    priming_ = false;
    if (stalls_) stalls_->setPlaying(stallId_, true);
    cyclesObserved_ = 0;
    lowestLevel_ = SIZE_MAX;
    if (placeUncertain || (resumes && stalled)) {
      // Its place is still the one it held, to be told from its delay once it plays: the heap
      // was cut short of it, or it resumed at its level from the first piece of a heap whose
      // rest, when it comes, puts it later by as much.
      placeToCheck_ = true;
      periodsUnheld_ = 0;
      periodDelay_ = -INFINITY;
    } else if (resumes || rejoins) {
      // Back at its level, which it goes on holding.
      periodDelay_ = -INFINITY;
    } else {
      // Wherever it starts again is its place in time from now on.
      relearnHold();
    }
  }
  const uint32_t produced =
      readInto(mix.subspan(size_t{leadIn} * settings_.channels), settings_.cycleFrames - leadIn);
  corrected_ += (step() - 1.0) * produced;
  pulled_ += (correction() - std::clamp(readingDriftPpm_, -kMaxCorrectionPpm, kMaxCorrectionPpm)) *
             1e-6 * produced;
  dropHistory();
  ranDry_ = leadIn + produced < settings_.cycleFrames;
  if (ranDry_) {
    // Gone quiet (a paused player, a stalled device, or late): silence until it holds enough
    // again.
    priming_ = true;
    cyclesSinceDry_ = 0;
    dryBurst_ = 0;
    resumeDelay_ = -INFINITY;
    pushedSinceDry_ = 0;
    cameBeyondLevel_ = false;
    owedFrames_ = settings_.cycleFrames - leadIn - produced;
    if (stalls_ && closing_) {
      // On its way out: that says nothing of a stall.
      stalls_->setPlaying(stallId_, false);
    } else if (stalls_) {
      stalls_->ranDry(stallId_);
    }
  } else {
    observeLevel();
  }
  steppedBack_ = !priming_ && lateWhileBehind_ && cyclesBehind_ >= kBehindCycles;
  if (steppedBack_) {
    // The clock keeps waiting for it and its fragments come within the wait: it never runs dry,
    // so its margin never grows, and the whole output (every input, the microphone too) goes
    // out that much later for good. That happens when its server starts delivering later than
    // it did (a stream moved to a sink with a longer latency). It steps back instead, once: it
    // primes again from what it holds, with a larger margin, while the clock catches up; its
    // sound goes on a little later on the timeline after a moment of silence. Nothing it holds
    // is dropped, and the hold is learned anew.
    cyclesBehind_ = 0;
    lateWhileBehind_ = false;
    target_ = std::min(target_ + settings_.targetFrames, settings_.maxTargetFrames);
    priming_ = true;
    cyclesSinceDry_ = UINT32_MAX;
    owedFrames_ = 0;
    relearnHold();
    if (stalls_) stalls_->setPlaying(stallId_, false);
  }
  return produced;
}

uint32_t MixInput::readInto(std::span<float> mix, uint32_t count) {
  const size_t channels = settings_.channels;
  const size_t available = frames();
  const float* data = buffer_.data() + start_;
  const double advance = step();
  uint32_t produced = 0;
  for (; produced < count; ++produced) {
    const auto whole = static_cast<size_t>(position_);
    // A closing input plays out its last frames against silence; others wait for more.
    if (whole >= available ||
        (!closing_ && rejoin_ != Rejoin::kAwaited && whole + kLookahead >= available))
      break;
    float* out = mix.data() + size_t{produced} * channels;
    const double fraction = position_ - static_cast<double>(whole);
    if (fraction == 0) {
      // On a whole frame the kernel is the identity: while no correction runs (most of the
      // time) every read lands here and costs a copy.
      const float* frame = data + whole * channels;
      for (size_t channel = 0; channel < channels; ++channel) out[channel] += frame[channel];
      position_ += advance;
      continue;
    }
    const size_t first = whole - kHistory;
    const size_t taps = std::min<size_t>(FractionalReader::kTaps, available - first);
    FractionalReader::addAt(fraction, data + first * channels, channels, out, taps);
    position_ += advance;
  }
  return produced;
}

std::optional<uint32_t> MixInput::resumeAtLevel() {
  const double cycle = settings_.cycleFrames;
  // Where its sound lies in time: the level taken when it began (a step of the server's since
  // is on its way back there, and so is one this comes back with: its first pushes say where it
  // is only as well as their newest frames are fresh).
  const double level = anchor_;
  // How long its frames would wait if it played from this cycle's start, as the least late of
  // its pushes since it ran dry says (a push's newest frame may have been made well before it
  // came: a server sends whole fragments of what its own cycle made).
  const double delay = resumeDelay_;
  // Another cycle's wait would put it beyond its level; less than a cycle short of it, it starts
  // that much into this cycle.
  if (delay <= level - cycle) return std::nullopt;
  const auto leadIn = std::min(static_cast<uint32_t>(std::lround(std::max(0.0, level - delay))),
                               settings_.cycleFrames - 1);
  // Enough for the rest of the cycle, or it would run dry at once and be taken for late.
  if (bufferedFrames() < settings_.cycleFrames - leadIn + kLookahead) return std::nullopt;
  newestDelay_ = delay + leadIn;
  backAtLevel();
  return leadIn;
}

void MixInput::backAtLevel() {
  hold_ = lastDelay_ = anchor_;
  // As after any priming (the drift measured so far is kept): a line across the gap would take
  // what this comes back off by, or a kept step it is back from, for drift.
  restartDelayLine();
  // What it comes back off by is not the stream settling: given back, it leaves the level where
  // it is.
  periodsHeld_ = std::max(periodsHeld_, kSettlingPeriods);
}

void MixInput::reopen() {
  if (!closing_) return;
  closing_ = false;
  // A monitor ended and another opened on the player's new sink: what the player played between
  // the two never came (on PipeWire the new monitor's first fragment comes 36-59 ms after the old
  // one's last). Spliced on, the new stream's sound would go out that much early against every
  // other for good, and short of the margin it held it would keep the clock waiting. Its place is
  // the level it holds, or until that is known (its first second), where the old stream's last push
  // put it.
  rejoin_ = Rejoin::kAwaited;
  rejoinLevel_ = levelHeld() ? anchor_ : newestDelay_;
}

void MixInput::rejoin() {
  // The new stream's frames follow what the old one left, which the reader has not passed. How
  // long their newest would wait so is as fresh as the least late push says: its newest frame
  // may have come up to a fragment after it was made (a server sends whole fragments), so the
  // stream may come back up to that much later than its level.
  const size_t from = frames() - std::min(rejoinedFrames_, frames());
  // Short of it by no more than the delay's measure strays, the new stream is taken to go on
  // where the old one ended.
  const double shortfall = rejoinLevel_ - rejoinDelay_;
  auto silence = shortfall > holdBand() ? static_cast<size_t>(std::lround(shortfall)) : size_t{0};
  // (Once it ran dry, the reader may have stepped a fraction of a frame beyond the old frames.)
  if (static_cast<double>(from) + 1 < position_) silence = 0;
  buffer_.insert(buffer_.begin() + static_cast<ptrdiff_t>(start_ + from * settings_.channels),
                 silence * settings_.channels, 0.0f);
  newestDelay_ += static_cast<double>(silence);
  rejoin_ = priming_ ? Rejoin::kPlaced : Rejoin::kNone;
  periodDelay_ = -INFINITY;
  if (levelHeld()) backAtLevel();
}

uint32_t MixInput::staySilent() {
  // Frames that came before wait a cycle longer.
  resumeDelay_ += settings_.cycleFrames;
  if (cyclesSinceDry_ < UINT32_MAX) {
    ++cyclesSinceDry_;
    owedFrames_ += settings_.cycleFrames;
  }
  return 0;
}

size_t MixInput::primingBurst() const {
  return std::clamp<size_t>(largestBurst_, settings_.cycleFrames, settings_.maxTargetFrames);
}

size_t MixInput::heapBeyondPlace(size_t heap, double newestAge) const {
  // Made `newestAge` before it came, the heap's newest frame waits now less than the delay held
  // by as much when the stream is at its place.
  const double behind = newestDelay_ - hold_ + newestAge;
  if (behind <= 0) return 0;
  const size_t beyondACycle = heap - std::min<size_t>(heap, settings_.cycleFrames);
  return std::min(beyondACycle, static_cast<size_t>(behind));
}

void MixInput::skip(size_t count) {
  const double from = position_;
  position_ = std::min(position_ + static_cast<double>(count), static_cast<double>(frames()));
  // The newest frame is read that much sooner.
  newestDelay_ -= position_ - from;
  dropHistory();
}

void MixInput::dropHistory() {
  const auto whole = static_cast<size_t>(position_);
  if (whole <= kHistory) return;
  const size_t count = std::min(whole - kHistory, frames());
  start_ += count * settings_.channels;
  position_ -= static_cast<double>(count);
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

void MixInput::observeLevel() {
  lowestLevel_ = std::min(lowestLevel_, bufferedFrames());
  if (++cyclesObserved_ < settings_.controlCycles) return;
  const auto target = static_cast<int64_t>(target_);
  // Priming leaves the fill a cycle and the largest burst above the margin (and the delivery
  // that ended it may overshoot). Where the server delivers several cycles at a time
  // (PipeWire's monitors: 20-30 ms) its lowest stays up to that high, and is no backlog.
  const auto band = static_cast<int64_t>(settings_.cycleFrames + primingBurst());
  const auto lowest = static_cast<int64_t>(lowestLevel_);
  if (lowest > target + band + static_cast<int64_t>(settings_.excessFrames)) {
    // A burst left a backlog that would take minutes to play off at a few hundred ppm: skip
    // it, so the delay from a sound to its samples stays bounded.
    skip(static_cast<size_t>(lowest - target));
    relearnHold();
  } else if (std::isfinite(periodDelay_)) {
    if (placeToCheck_) {
      checkPlace(periodDelay_);
    } else if (followDelay(periodDelay_)) {
      pullPpm_ = pullFor(periodDelay_);
    }
  }
  cyclesObserved_ = 0;
  lowestLevel_ = SIZE_MAX;
  periodDelay_ = -INFINITY;
}

void MixInput::checkPlace(double delay) {
  // The first period back still holds the refill it primed with, as after any priming.
  if (++periodsUnheld_ < 2) return;
  placeToCheck_ = false;
  const double error = delay - hold_;
  // Beyond what the heap's newest frame can have misled by, or the rest of a stall's heap put it
  // later by, the stream came back otherwise than it left (its server delivers at another
  // latency now): that is its place from here on.
  const auto misled = static_cast<double>(primingBurst() + settings_.cycleFrames);
  if (error < -misled || error > std::max(misled, heapToCome_)) {
    relearnHold();
    return;
  }
  // Only later: the heap was never cut by more than its newest frame's delay says, and a delay
  // that reads shorter is late fragments, which the hold rides out as ever.
  if (error > holdBand()) {
    // Later than its place by up to the newest frame's age: sound it would otherwise play late
    // for good, a second short break a second after the first.
    const auto before = static_cast<double>(bufferedFrames());
    skip(static_cast<size_t>(std::lround(error)));
    const double skipped = before - static_cast<double>(bufferedFrames());
    lastDelay_ = delay - skipped;
    // Back from a stall, the heap's last pieces may come after this period (traced on PipeWire:
    // 7 ms more): the next period tells again, until one finds it at its place.
    heapToCome_ = std::max(0.0, heapToCome_ - skipped);
    if (heapToCome_ > 0) {
      placeToCheck_ = true;
      periodsUnheld_ = 1;
    }
  } else {
    lastDelay_ = delay;
  }
  lastChange_ = 0;
}

bool MixInput::followDelay(double delay) {
  const double cycle = settings_.cycleFrames;
  const double change = delay - lastDelay_;
  lastDelay_ = delay;
  if (!holdKnown_) {
    // The first period after priming still holds the burst it primed with: the level to hold
    // is the next one's.
    if (++periodsUnheld_ < 2) return false;
    hold_ = anchor_ = delay;
    holdKnown_ = true;
    periodsHeld_ = 0;
    restartDelayLine();
    recordDelay(delay);
    return true;
  }
  // Steps kept are given back little by little: the level drifts home at most a hundredth of
  // the way each period (a 5 ms step over a minute or two, slower than any echo canceller
  // follows), so that steps up and slow returns of the server's cannot add up over hours.
  hold_ += (anchor_ - hold_) * kReturnPerPeriod;
  const bool settling = ++periodsHeld_ <= kSettlingPeriods;
  const bool noiseKnown = noiseSamples_ >= kNoiseWarmup;
  const double stepAbove = std::max(kStepCycles * cycle, noiseKnown ? 6 * noise_ : 0.0);
  if (std::abs(change) > stepAbove) {
    // Kept out of the drift's line too, which would otherwise bend around it for a minute.
    hold_ += change;
    keptSteps_ += change;
    if (settling) anchor_ += change;
    lastChange_ = 0;
  } else if (std::abs(change + lastChange_) > std::max(2 * kStepCycles * cycle, stepAbove)) {
    // A step the server made over two periods (a latency changed while fragments were on their
    // way): pulled back, it would move the stream against every other by as much. Its first
    // part leaves the line too.
    hold_ += change + lastChange_;
    keptSteps_ += change + lastChange_;
    if (settling) anchor_ += change + lastChange_;
    if (driftCount_ > 0) delays_[(driftStart_ + driftCount_ - 1) % kDriftPeriods] -= lastChange_;
    lastChange_ = 0;
  } else {
    // A running mean at first, then a moving one. E|a - b| of two independent normal measures
    // is 1.128 times their deviation.
    noiseSamples_ = std::min(noiseSamples_ + 1, kNoiseMemory);
    noise_ += (std::abs(change) / 1.128 - noise_) / noiseSamples_;
    lastChange_ = change;
  }
  recordDelay(delay);
  return true;
}

void MixInput::restartDelayLine() {
  lastChange_ = 0;
  keptSteps_ = 0;
  driftStart_ = driftCount_ = 0;
}

void MixInput::recordDelay(double delay) {
  const double uncorrected = delay + corrected_ - keptSteps_;
  if (driftCount_ < kDriftPeriods) {
    delays_[(driftStart_ + driftCount_++) % kDriftPeriods] = uncorrected;
  } else {
    delays_[driftStart_] = uncorrected;
    driftStart_ = (driftStart_ + 1) % kDriftPeriods;
  }
  if (driftCount_ < kFirstDriftPeriods) return;
  const DriftMeasure measure = measuredDrift();
  if (usable(measure)) driftPpm_ = measure.ppm;
  if (drifts_) drifts_->publish(driftId_, measure);
}

DriftMeasure MixInput::measuredDrift() const {
  std::array<double, kDriftPeriods> delays;
  for (size_t i = 0; i < driftCount_; ++i) delays[i] = delays_[(driftStart_ + i) % kDriftPeriods];
  return measureDrift({delays.data(), driftCount_},
                      static_cast<double>(settings_.controlCycles) * settings_.cycleFrames);
}

void MixInput::followDrift(double drift) {
  // A fifth of the way a second, and never slower than kLeastSlewPpm a second: inputs that share
  // a drift move together, and each change moves the echo path by the change times its delay.
  constexpr double cycleSeconds = 0.01;  // the mix's cycles
  const double gap = drift - readingDriftPpm_;
  const double most = std::max(kLeastSlewPpm, std::abs(gap) / kSlewSeconds) * cycleSeconds;
  readingDriftPpm_ += std::clamp(gap, -most, most);
}

double MixInput::pullFor(double delay) const {
  const double cycle = settings_.cycleFrames;
  // Positive when frames wait longer than they did: they come faster than the mix reads them,
  // so it reads faster.
  const double error = (delay - hold_) / cycle;
  const double band = holdBand() / cycle;
  const double beyond = std::abs(error) <= band ? 0 : error - std::copysign(band, error);
  return std::clamp(beyond * kPpmPerCycleOfError, -kMaxPullPpm, kMaxPullPpm);
}

double MixInput::holdBand() const {
  const double cycle = settings_.cycleFrames;
  // Until the noise is known, only what leaves half a cycle counts.
  if (noiseSamples_ < kNoiseWarmup) return 0.5 * cycle;
  return std::clamp(kNoiseBands * noise_, kHoldCycles * cycle, cycle);
}

double MixInput::correction() const {
  return std::clamp(readingDriftPpm_ + pullPpm_, -kMaxCorrectionPpm, kMaxCorrectionPpm);
}

}  // namespace pavrel::audio
