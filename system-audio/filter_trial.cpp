#include "filter_trial.h"

#include <algorithm>
#include <cmath>

namespace pavrel::system_audio {

namespace {

constexpr double kAverageSeconds = 0.5;
constexpr double kQuietMeanSquare = 10.0 * 10.0;  // -70 dBFS: hiss, not sound

double meanSquare(std::span<const int16_t> samples) {
  double sum = 0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0.0 : sum / static_cast<double>(samples.size());
}

double powerRatio(double db) {
  return std::pow(10.0, db / 10);
}

// The thresholds as power ratios, computed once rather than on every frame.
const double kWorthKeeping = powerRatio(FilterTrial::kWorthKeepingDb);
const double kAhead = powerRatio(FilterTrial::kAheadDb);
const double kAsGood = powerRatio(FilterTrial::kAsGoodDb);

// Half a second at 48000 Hz with 480-sample frames is 50 frames; the floor of 1 keeps very long
// frames from giving a limit of zero.
int64_t framesIn(double seconds, int64_t sampleRate, int64_t frame) {
  return std::max<int64_t>(1,
                           static_cast<int64_t>(seconds * static_cast<double>(sampleRate)) / frame);
}

}  // namespace

FilterTrial::FilterTrial(int64_t sampleRate, int64_t frame)
    : holdFrames_(framesIn(kHoldSeconds, sampleRate, frame)),
      longestFrames_(framesIn(kLongestSeconds, sampleRate, frame)),
      recent_(static_cast<size_t>(framesIn(kAverageSeconds, sampleRate, frame))) {}

bool FilterTrial::average(std::span<const int16_t> near, std::span<const int16_t> first,
                          std::span<const int16_t> trial) {
  const double nearSquare = meanSquare(near);
  if (nearSquare < kQuietMeanSquare) return false;
  recent_[next_] = {nearSquare, meanSquare(first), meanSquare(trial)};
  next_ = (next_ + 1) % recent_.size();
  heard_ = std::min(heard_ + 1, recent_.size());
  // Summed afresh each frame (three sums of fifty): a running sum would gather rounding
  // over the hours `observe` runs.
  Levels sum;
  for (size_t i = 0; i < heard_; ++i) {
    sum.near += recent_[i].near;
    sum.first += recent_[i].first;
    sum.trial += recent_[i].trial;
  }
  const auto count = static_cast<double>(heard_);
  mean_ = {sum.near / count, sum.first / count, sum.trial / count};
  return true;
}

void FilterTrial::observe(std::span<const int16_t> near, std::span<const int16_t> first) {
  average(near, first, {});
}

FilterTrial::Verdict FilterTrial::start(bool confirmed) {
  firstWorthKeeping_ = heard_ > 0 && mean_.first * kWorthKeeping <= mean_.near;
  // From here the three averages run over the same frames.
  frames_ = judged_ = aheadFor_ = 0;
  next_ = heard_ = 0;
  mean_ = {};
  return confirmed && !firstWorthKeeping_ ? Verdict::Adopt : Verdict::Undecided;
}

FilterTrial::Verdict FilterTrial::judge(std::span<const int16_t> near,
                                        std::span<const int16_t> first,
                                        std::span<const int16_t> trial, bool confirmed) {
  if (confirmed && !firstWorthKeeping_) return Verdict::Adopt;
  if (++frames_ > longestFrames_) {
    const bool asGood = judged_ >= holdFrames_ && mean_.trial <= mean_.first * kAsGood;
    return confirmed && asGood ? Verdict::Adopt : Verdict::End;
  }
  if (!average(near, first, trial)) return Verdict::Undecided;
  ++judged_;
  // A measured shift needs only to match the filter in use; a hunch must beat it.
  const bool ahead =
      (mean_.trial * kAhead < mean_.first || (confirmed && mean_.trial <= mean_.first * kAsGood)) &&
      mean_.trial * kWorthKeeping < mean_.near;
  aheadFor_ = ahead ? aheadFor_ + 1 : 0;
  return aheadFor_ >= holdFrames_ ? Verdict::Adopt : Verdict::Undecided;
}

}  // namespace pavrel::system_audio
