#include "audio/mix_input.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstring>

namespace pavrel::audio {

namespace {

// An error of one cycle in the lowest fill corrects the ratio by this much. Over a control
// period of 50 cycles that takes back a fortieth of the error: slow enough to ignore jitter,
// quick enough that 100 ppm of drift settles within a fifth of a cycle off target.
constexpr int64_t kPpmPerCycleOfError = 500;
// 0.2 %: a pitch change of three cents at most, far beyond what two clocks drift apart.
constexpr int32_t kMaxCorrectionPpm = 2000;
// The ratio is (kRatioDen + steps) / kRatioDen, so corrections move in steps of 20 ppm.
// speexdsp rescales its phase by old × new denominator in 32 bits when the ratio changes;
// with a denominator of a million that overflows and its filter reads out of bounds.
constexpr int64_t kRatioDen = 50'000;
constexpr int64_t kPpmPerStep = 1'000'000 / kRatioDen;
// Small filters suffice for ratios this close to 1 and keep the cost per input low.
constexpr int kQuality = 3;

}  // namespace

void MixInput::ResamplerDeleter::operator()(SpeexResamplerState_* state) const {
  speex_resampler_destroy(state);
}

MixInput::MixInput(const MixInputSettings& settings)
    : settings_(settings), cycle_(size_t{settings.cycleFrames} * settings.channels) {
  int error = 0;
  resampler_.reset(speex_resampler_init_frac(settings_.channels, kRatioDen, kRatioDen, 48000,
                                             48000, kQuality, &error));
  // A stereo input holding its capacity, plus one push of slack before compaction.
  buffer_.reserve(size_t{settings_.capacityFrames} * settings_.channels * 2);
}

MixInput::~MixInput() = default;

void MixInput::push(std::span<const float> interleaved) {
  const size_t frames = interleaved.size() / settings_.channels;
  if (frames == 0) return;
  const size_t samples = frames * settings_.channels;
  if (start_ > 0 && buffer_.size() + samples > buffer_.capacity()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), interleaved.begin(),
                 interleaved.begin() + static_cast<ptrdiff_t>(samples));
  if (bufferedFrames() > settings_.capacityFrames) {
    drop(bufferedFrames() - settings_.capacityFrames);
  }
}

uint32_t MixInput::addCycleTo(std::span<float> mix) {
  const uint32_t channels = settings_.channels;
  if (priming_ && !closing_) {
    if (bufferedFrames() < size_t{settings_.cycleFrames} + settings_.targetFrames) return 0;
    priming_ = false;
    cyclesObserved_ = 0;
    lowestLevel_ = SIZE_MAX;
  }
  uint32_t in = static_cast<uint32_t>(std::min<size_t>(bufferedFrames(), UINT32_MAX));
  uint32_t out = settings_.cycleFrames;
  if (resampler_) {
    speex_resampler_process_interleaved_float(resampler_.get(), buffer_.data() + start_, &in,
                                              cycle_.data(), &out);
  } else {
    in = out = std::min(in, out);
    std::memcpy(cycle_.data(), buffer_.data() + start_, size_t{out} * channels * sizeof(float));
  }
  drop(in);
  const size_t samples = std::min(size_t{out} * channels, mix.size());
  for (size_t i = 0; i < samples; ++i) mix[i] += cycle_[i];

  ranDry_ = out < settings_.cycleFrames;
  if (ranDry_) {
    // Gone quiet (a paused player, a stalled device): silence until it holds enough again.
    priming_ = true;
  } else {
    observeLevel();
  }
  return out;
}

void MixInput::drop(size_t frames) {
  start_ += std::min(frames, bufferedFrames()) * settings_.channels;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

void MixInput::observeLevel() {
  lowestLevel_ = std::min(lowestLevel_, bufferedFrames());
  if (++cyclesObserved_ < settings_.controlCycles) return;
  const auto target = static_cast<int64_t>(settings_.targetFrames);
  const auto lowest = static_cast<int64_t>(lowestLevel_);
  if (lowest > target + static_cast<int64_t>(settings_.excessFrames)) {
    // A burst left a backlog that would take minutes to play off at a few hundred ppm: skip
    // it, so the delay from a sound to its samples stays bounded.
    drop(static_cast<size_t>(lowest - target));
  } else {
    const int64_t ppm = (lowest - target) * kPpmPerCycleOfError / settings_.cycleFrames;
    setCorrection(static_cast<int32_t>(std::clamp<int64_t>(ppm, -kMaxCorrectionPpm,
                                                           kMaxCorrectionPpm)));
  }
  cyclesObserved_ = 0;
  lowestLevel_ = SIZE_MAX;
}

void MixInput::setCorrection(int32_t ppm) {
  const int64_t steps = (ppm >= 0 ? ppm + kPpmPerStep / 2 : ppm - kPpmPerStep / 2) / kPpmPerStep;
  ppm = static_cast<int32_t>(steps * kPpmPerStep);
  if (ppm == correctionPpm_) return;
  correctionPpm_ = ppm;
  // The nominal rates only set the filter's cut-off, which stays at the mix's own band.
  if (resampler_) {
    speex_resampler_set_rate_frac(resampler_.get(), static_cast<uint32_t>(kRatioDen + steps),
                                  kRatioDen, 48000, 48000);
  }
}

}  // namespace pavrel::audio
