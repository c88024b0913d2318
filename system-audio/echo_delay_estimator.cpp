#include "echo_delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pavrel::system_audio {

namespace {

constexpr int64_t kDecimatedRate = 4000;
constexpr double kSmoothing = 0.3;  // weight of the newest block: about 2 s of memory
constexpr double kQuietRms = 10.0;  // -70 dBFS
// Blocks of near the coherence is measured on: 2 s, about the cross-spectrum's memory.
constexpr int64_t kRecentBlocks = 4;

size_t powerOfTwoAtLeast(int64_t n) {
  size_t size = 2;
  while (static_cast<int64_t>(size) < n) size *= 2;
  return size;
}

// Windowed-sinc low-pass for decimation by `factor`, cut off at 80% of the new Nyquist.
std::vector<float> lowpassFor(int64_t factor) {
  if (factor <= 1) return {1.0f};
  const auto taps = static_cast<size_t>(8 * factor + 1);
  const double cutoff = 0.4 / static_cast<double>(factor);
  const double centre = static_cast<double>(taps - 1) / 2;
  std::vector<double> h(taps);
  double sum = 0;
  for (size_t k = 0; k < taps; ++k) {
    const double x = static_cast<double>(k) - centre;
    const double sinc =
        x == 0 ? 1.0
               : std::sin(2 * std::numbers::pi * cutoff * x) / (2 * std::numbers::pi * cutoff * x);
    const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * x / (centre + 1)) +
                          0.08 * std::cos(2 * std::numbers::pi * x / (centre + 1));  // Blackman
    h[k] = sinc * window;
    sum += h[k];
  }
  std::vector<float> out(taps);
  for (size_t k = 0; k < taps; ++k) out[k] = static_cast<float>(h[k] / sum);
  return out;
}

// Drops the oldest `count` samples, leaving room for as many new ones at the end.
void dropOldest(std::vector<float>& history, size_t count) {
  std::move(history.begin() + static_cast<std::ptrdiff_t>(count), history.end(), history.begin());
}

double rms(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace

EchoDelayEstimator::EchoDelayEstimator(int64_t sampleRate)
    : factor_(std::max<int64_t>(1, sampleRate / kDecimatedRate)),
      blockDecimated_(std::max<int64_t>(1, sampleRate / factor_ / 2)),
      maxLagDecimated_(std::max<int64_t>(1, sampleRate / factor_)),
      decimatedRate_(static_cast<double>(sampleRate) / static_cast<double>(factor_)),
      fft_(powerOfTwoAtLeast(blockDecimated_ + maxLagDecimated_ + 1)),
      lowpass_(lowpassFor(factor_)),
      re_(fft_.size()),
      im_(fft_.size()),
      crossRe_(fft_.size() / 2 + 1),
      crossIm_(fft_.size() / 2 + 1),
      farPower_(fft_.size() / 2 + 1),
      nearPower_(fft_.size() / 2 + 1) {
  restart();
}

void EchoDelayEstimator::restart() {
  farDecimator_.history.assign(lowpass_.size() - 1, 0.0f);
  nearDecimator_.history.assign(lowpass_.size() - 1, 0.0f);
  farHistory_.assign(static_cast<size_t>(kRecentBlocks * blockDecimated_ + maxLagDecimated_), 0.0f);
  nearHistory_.assign(static_cast<size_t>(kRecentBlocks * blockDecimated_), 0.0f);
  blocks_ = 0;
  filled_ = 0;
}

void EchoDelayEstimator::decimate(std::span<const int16_t> in, Decimator& state, float* out) const {
  const size_t taps = lowpass_.size();
  // Reused from block to block: after the first block this allocates nothing.
  std::vector<float>& ext = state.extended;
  ext.assign(state.history.begin(), state.history.end());
  ext.insert(ext.end(), in.begin(), in.end());
  const auto factor = static_cast<size_t>(factor_);
  for (size_t j = 0; j < static_cast<size_t>(blockDecimated_); ++j) {
    const float* last = ext.data() + j * factor + factor - 1 + taps - 1;
    float sum = 0;
    for (size_t k = 0; k < taps; ++k) sum += lowpass_[k] * *(last - k);
    out[j] = sum;
  }
  state.history.assign(ext.end() - static_cast<std::ptrdiff_t>(taps - 1), ext.end());
}

std::optional<DelayEstimate> EchoDelayEstimator::addBlock(std::span<const int16_t> far,
                                                          std::span<const int16_t> near,
                                                          int64_t end) {
  const auto block = static_cast<size_t>(blockDecimated_);
  if (far.size() < static_cast<size_t>(blockSamples()) ||
      near.size() < static_cast<size_t>(blockSamples())) {
    return std::nullopt;
  }
  dropOldest(farHistory_, block);
  dropOldest(nearHistory_, block);
  decimate(far.first(static_cast<size_t>(blockSamples())), farDecimator_,
           farHistory_.data() + farHistory_.size() - block);
  decimate(near.first(static_cast<size_t>(blockSamples())), nearDecimator_,
           nearHistory_.data() + nearHistory_.size() - block);
  filled_ = std::min(filled_ + 1, kRecentBlocks);
  // Far: a second before the block as well, since the echo in this near block comes from up
  // to a second before it.
  const auto span = static_cast<size_t>(blockDecimated_ + maxLagDecimated_);
  if (rms(std::span(farHistory_).last(span)) < kQuietRms * 0.5 ||
      rms(std::span(nearHistory_).last(block)) < kQuietRms) {
    return std::nullopt;
  }
  return correlate(end);
}

DelayEstimate EchoDelayEstimator::correlate(int64_t end) {
  const size_t n = fft_.size();
  const auto block = static_cast<size_t>(blockDecimated_);
  const auto maxLag = static_cast<size_t>(maxLagDecimated_);
  // Two real signals in one complex transform: the newest block and the second before it of
  // far in the real part, the newest block of near (where it lies in time, at the end of that
  // far) in the imaginary part.
  std::fill(re_.begin(), re_.end(), 0.0f);
  std::fill(im_.begin(), im_.end(), 0.0f);
  const auto far = std::span(farHistory_).last(block + maxLag);
  const auto near = std::span(nearHistory_).last(block);
  std::copy(far.begin(), far.end(), re_.begin());
  std::copy(near.begin(), near.end(), im_.begin() + static_cast<std::ptrdiff_t>(maxLag));
  fft_.forward(re_.data(), im_.data());

  const double fresh = blocks_ == 0 ? 1.0 : kSmoothing;
  double farSum = 0, nearSum = 0, farSquares = 0, bothSquares = 0;
  for (size_t k = 0; k <= n / 2; ++k) {
    const size_t mirror = (n - k) % n;
    const double fr = 0.5 * (re_[k] + re_[mirror]), fi = 0.5 * (im_[k] - im_[mirror]);
    const double nr = 0.5 * (im_[k] + im_[mirror]), ni = -0.5 * (re_[k] - re_[mirror]);
    // conj(far) * near: its inverse transform is the correlation at lags of near after far.
    crossRe_[k] += fresh * ((fr * nr + fi * ni) - crossRe_[k]);
    crossIm_[k] += fresh * ((fr * ni - fi * nr) - crossIm_[k]);
    farPower_[k] += fresh * ((fr * fr + fi * fi) - farPower_[k]);
    nearPower_[k] += fresh * ((nr * nr + ni * ni) - nearPower_[k]);
    farSum += farPower_[k];
    nearSum += nearPower_[k];
    farSquares += farPower_[k] * farPower_[k];
    bothSquares += farPower_[k] * nearPower_[k];
  }
  ++blocks_;

  // Bins 60 dB below the average power weigh little: they hold no echo to speak of.
  const double bins = static_cast<double>(n / 2 + 1);
  const double floor = 1e-12 * (farSum / bins) * (nearSum / bins) + 1e-30;
  for (size_t k = 0; k <= n / 2; ++k) {
    const double weight = 1.0 / std::sqrt(farPower_[k] * nearPower_[k] + floor);
    re_[k] = static_cast<float>(crossRe_[k] * weight);
    im_[k] = static_cast<float>(crossIm_[k] * weight);
  }
  im_[0] = 0.0f;
  im_[n / 2] = 0.0f;
  for (size_t k = n / 2 + 1; k < n; ++k) {
    re_[k] = re_[n - k];
    im_[k] = -im_[n - k];
  }
  fft_.inverse(re_.data(), im_.data());

  const auto lags = static_cast<size_t>(maxLagDecimated_) + 1;
  size_t peak = 0;
  double sumSquares = 0;
  for (size_t lag = 0; lag < lags; ++lag) {
    sumSquares += static_cast<double>(re_[lag]) * re_[lag];
    if (std::abs(re_[lag]) > std::abs(re_[peak])) peak = lag;
  }
  const double spread = std::sqrt(sumSquares / static_cast<double>(lags));
  double offset = 0;
  if (peak > 0 && peak + 1 < lags) {
    const double a = std::abs(re_[peak - 1]), b = std::abs(re_[peak]), c = std::abs(re_[peak + 1]);
    const double curve = a - 2 * b + c;
    if (curve < 0) offset = std::clamp(0.5 * (a - c) / curve, -0.5, 0.5);
  }

  DelayEstimate e;
  e.delay = (static_cast<double>(peak) + offset) * static_cast<double>(factor_);
  e.peakRatio = spread > 0 ? std::abs(re_[peak]) / spread : 0.0;
  // Far's bandwidth: how many bins its power is spread over (a tone's are a handful), in Hz.
  const double bandwidth =
      farSquares > 0 ? farSum * farSum / farSquares * decimatedRate_ / static_cast<double>(n) : 0.0;
  // Unrelated signals correlate by chance about sqrt(overlap / samples), where the overlap of
  // their spectra is 1 when both are white and grows as both crowd into the same few bins
  // (two tones at one frequency may correlate by anything).
  const double overlap = bins * bothSquares / (farSum * nearSum + 1e-30);
  const double chance =
      std::sqrt(std::max(1.0, overlap) / static_cast<double>(filled_ * blockDecimated_));
  e.plausible = e.peakRatio >= kConfidentRatio && bandwidth >= kMinHunchBandwidthHz;
  e.confident =
      e.plausible && bandwidth >= kMinBandwidthHz && coherenceAt(peak) >= kSignificance * chance;
  // The average leans on recent blocks: it stands for a moment about (1 - s) / s blocks
  // before the newest block's middle.
  const double memory =
      std::min((1 - kSmoothing) / kSmoothing, static_cast<double>(blocks_ - 1) / 2);
  e.at = end - static_cast<int64_t>(static_cast<double>(blockSamples()) * (0.5 + memory));
  return e;
}

double EchoDelayEstimator::coherenceAt(size_t lag) const {
  const auto samples = static_cast<size_t>(filled_ * blockDecimated_);
  const size_t first = nearHistory_.size() - samples;
  // The peak lies between two decimated samples: the better neighbour counts.
  double best = 0;
  for (size_t at = lag > 0 ? lag - 1 : 0;
       at <= std::min(lag + 1, static_cast<size_t>(maxLagDecimated_)); ++at) {
    const float* far = farHistory_.data() + first + static_cast<size_t>(maxLagDecimated_) - at;
    const float* near = nearHistory_.data() + first;
    double cross = 0, farEnergy = 0, nearEnergy = 0;
    for (size_t i = 0; i < samples; ++i) {
      cross += static_cast<double>(near[i]) * far[i];
      farEnergy += static_cast<double>(far[i]) * far[i];
      nearEnergy += static_cast<double>(near[i]) * near[i];
    }
    if (farEnergy > 0 && nearEnergy > 0) {
      best = std::max(best, std::abs(cross) / std::sqrt(farEnergy * nearEnergy));
    }
  }
  return best;
}

}  // namespace pavrel::system_audio
