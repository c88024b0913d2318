/*
 * Radix-2 transform, decimation in time: the constructor tabulates index swaps and half a turn of
 * cosines and sines, then run() reorders the caller's arrays and merges ever longer sub-transforms
 * in them.
 */
#include "echo_delay_fft.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace pavrel::system_audio {

Fft::Fft(size_t size) : size_(size), cos_(size / 2), sin_(size / 2) {
  size_t bits = 0;
  while ((size_t{1} << bits) < size_) ++bits;
  for (size_t i = 0; i < size_; ++i) {
    size_t reversed = 0;
    for (size_t b = 0; b < bits; ++b) reversed |= ((i >> b) & 1) << (bits - 1 - b);
    // Storing each pair once matters, as a second swap would undo the first. For size 8 the pairs
    // are 1-4 and 3-6.
    if (i < reversed) {
      swaps_.push_back(i);
      swaps_.push_back(reversed);
    }
  }
  for (size_t k = 0; k < size_ / 2; ++k) {
    const double angle = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size_);
    cos_[k] = static_cast<float>(std::cos(angle));
    sin_[k] = static_cast<float>(std::sin(angle));
  }
}

void Fft::run(float* re, float* im, bool inverse) const {
  for (size_t i = 0; i < swaps_.size(); i += 2) {
    std::swap(re[swaps_[i]], re[swaps_[i + 1]]);
    std::swap(im[swaps_[i]], im[swaps_[i + 1]]);
  }
  const float sign = inverse ? 1.0f : -1.0f;
  for (size_t half = 1; half < size_; half *= 2) {
    // Steps the full-size table at this stage's angles: size 8 with half 2 gives stride 2, so
    // entries 0 and 2, 0 and 90 degrees.
    const size_t stride = size_ / (2 * half);
    for (size_t start = 0; start < size_; start += 2 * half) {
      for (size_t k = 0; k < half; ++k) {
        const float wr = cos_[k * stride];
        const float wi = sign * sin_[k * stride];
        const size_t a = start + k;
        const size_t b = a + half;
        const float tr = re[b] * wr - im[b] * wi;
        const float ti = re[b] * wi + im[b] * wr;
        // b is written first, while a still holds its old value.
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

}  // namespace pavrel::system_audio
