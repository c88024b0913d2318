#include "echo_delay_line.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace pavrel::system_audio {

namespace {

constexpr int64_t kHalfTaps = 8;  // windowed sinc over 16 samples
constexpr double kWholeSample = 1e-3;

}  // namespace

FarDelayLine::FarDelayLine(int64_t maxDelay, int64_t frame)
    : frame_(frame),
      capacity_(maxDelay + frame + 2 * kHalfTaps + 1),
      ring_(static_cast<size_t>(2 * capacity_), 0.0f) {}

void FarDelayLine::process(const int16_t* far, double delay, int16_t* out) {
  for (int64_t i = 0; i < frame_; ++i) {
    const auto slot = static_cast<size_t>((written_ + i) % capacity_);
    ring_[slot] = ring_[slot + static_cast<size_t>(capacity_)] = far[i];
  }
  written_ += frame_;
  read(delay, out);
}

void FarDelayLine::read(double delay, int16_t* out) const {
  const int64_t start = written_ - frame_;
  delay = std::clamp(delay, 0.0, static_cast<double>(capacity_ - frame_ - 2 * kHalfTaps - 1));
  auto whole = static_cast<int64_t>(std::floor(delay));
  const double fraction = delay - static_cast<double>(whole);
  const bool interpolate =
      whole >= kHalfTaps && fraction > kWholeSample && fraction < 1 - kWholeSample;
  if (!interpolate && fraction >= 0.5) ++whole;
  // Sample n of the frame is at position start + n; it reads position start + n - whole.
  const int64_t base = (start - whole + capacity_) % capacity_;
  const float* ring = ring_.data();
  if (!interpolate) {
    for (int64_t i = 0; i < frame_; ++i) {
      out[i] = static_cast<int16_t>(ring[base + i]);
    }
    return;
  }
  // x(t - whole - fraction) = sum over k of x[t - whole - k] * h(k - fraction).
  std::array<float, 2 * kHalfTaps> h{};
  double sum = 0;
  for (int64_t k = -kHalfTaps + 1; k <= kHalfTaps; ++k) {
    const double x = static_cast<double>(k) - fraction;
    const double sinc = std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * x / kHalfTaps) +
                          0.08 * std::cos(2 * std::numbers::pi * x / kHalfTaps);
    h[static_cast<size_t>(k + kHalfTaps - 1)] = static_cast<float>(sinc * window);
    sum += sinc * window;
  }
  for (float& tap : h) tap = static_cast<float>(tap / sum);
  for (int64_t i = 0; i < frame_; ++i) {
    // Taps k = -7..8 read base + i - k; base + i + 7 stays below start + frame since whole >= 8.
    const float* newest =
        ring + base + i + (kHalfTaps - 1) + (base + i < kHalfTaps ? capacity_ : 0);
    float value = 0;
    for (size_t j = 0; j < h.size(); ++j)
      value += h[j] * *(newest - static_cast<std::ptrdiff_t>(j));
    out[i] = static_cast<int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
  }
}

}  // namespace pavrel::system_audio
