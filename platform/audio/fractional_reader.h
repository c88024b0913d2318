#pragma once

#include <array>
#include <cstddef>
#include <cstring>

namespace pavrel::audio {

// Reads a signal between its samples: a 16-tap Kaiser-windowed sinc, tabulated for 256
// fractional positions and interpolated linearly between them. At whole positions it is the
// identity; in between it keeps the band up to 20 kHz at 48 kHz within a fraction of a dB.
// Made for reading at ratios within a fraction of a percent of 1, where a changed ratio must
// not click: the position simply moves on by another step.
class FractionalReader {
 public:
  static constexpr int kHalfTaps = 8;
  static constexpr int kTaps = 2 * kHalfTaps;

  // The kernel for a read at `fraction` (0 ≤ fraction < 1) past frame i: weights for frames
  // i − 7 … i + 8, in that order.
  static void weights(double fraction, std::array<float, kTaps>& out);

  // Adds Σ frames[tap × channels + c] × weights[tap] over the first `taps` frames (all of the
  // kernel but at the end of a closing input's sound) onto out[c], for each of `channels`
  // interleaved channels. Mono and stereo, the mix's usual inputs, are summed four lanes at a
  // time (a plain loop is not vectorised: the compiler may not reorder a float sum); the
  // result differs from a plain loop's only by rounding.
  static void addSum(const float* frames, size_t channels, const std::array<float, kTaps>& weights,
                     float* out, size_t taps = kTaps) {
    if (taps == kTaps && channels == 1) {
      const Lanes sum = dot(frames, weights.data()) + dot(frames + 8, weights.data() + 8);
      out[0] += (sum[0] + sum[1]) + (sum[2] + sum[3]);
      return;
    }
    if (taps == kTaps && channels == 2) {
      // Lanes hold left, right, left, right: two frames a vector, each weight twice.
      Lanes even{}, odd{};
      for (int tap = 0; tap < kTaps; tap += 4) {
        const float* w = weights.data() + tap;
        even += load(frames + 2 * tap) * Lanes{w[0], w[0], w[1], w[1]};
        odd += load(frames + 2 * tap + 4) * Lanes{w[2], w[2], w[3], w[3]};
      }
      const Lanes sum = even + odd;
      out[0] += sum[0] + sum[2];
      out[1] += sum[1] + sum[3];
      return;
    }
    for (size_t channel = 0; channel < channels; ++channel) {
      // Summed in a register: added into the mix tap by tap, every tap would wait on the last
      // one's store (the mix might alias the input, as far as the compiler knows).
      float sum = 0;
      for (size_t tap = 0; tap < taps; ++tap)
        sum += frames[tap * channels + channel] * weights[tap];
      out[channel] += sum;
    }
  }

 private:
  // Four floats (SSE on x86-64, NEON on ARM), through the compiler's vector extension.
  using Lanes = float __attribute__((vector_size(16)));
  static Lanes load(const float* at) {
    Lanes lanes;
    std::memcpy(&lanes, at, sizeof lanes);
    return lanes;
  }
  // Two partial sums of eight taps, four lanes each.
  static Lanes dot(const float* frames, const float* weights) {
    return load(frames) * load(weights) + load(frames + 4) * load(weights + 4);
  }
};

}  // namespace pavrel::audio
