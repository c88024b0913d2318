#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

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
  static constexpr int kPhases = 256;  // fractional positions tabulated

  // The kernel for a read at `fraction` (0 ≤ fraction < 1) past frame i: weights for frames
  // i − 7 … i + 8, in that order.
  static void weights(double fraction, std::array<float, kTaps>& out);

  // Adds the sum of the kernel for `fraction` over `frames` onto out[c] for each of `channels`
  // interleaved channels: addSum(frames, channels, weights(fraction), out, taps), up to
  // rounding. Mono and stereo over every tap, the mix's usual reads, take the kernel from rows
  // laid out for four lanes, so that working it out costs as little as the sum itself.
  static void addAt(double fraction, const float* frames, size_t channels, float* out,
                    size_t taps = kTaps) {
    if (taps == kTaps && (channels == 1 || channels == 2)) {
      const double scaled = fraction * kPhases;
      const int phase = std::min(static_cast<int>(scaled), kPhases - 1);
      const auto mix = static_cast<float>(scaled - phase);
      const Lanes between{mix, mix, mix, mix};
      if (channels == 1) {
        const float* row = laneRows().mono.data() + phase * kMonoRow;
        Lanes sum{};
        for (int lane = 0; lane < kTaps; lane += 4) {
          const Lanes weight = load(row + lane) + load(row + kTaps + lane) * between;
          sum += load(frames + lane) * weight;
        }
        out[0] += (sum[0] + sum[1]) + (sum[2] + sum[3]);
      } else {
        // Lanes hold left, right, left, right: two frames a vector, each weight twice.
        const float* row = laneRows().stereo.data() + phase * kStereoRow;
        Lanes even{}, odd{};
        for (int lane = 0; lane < 2 * kTaps; lane += 8) {
          const Lanes first = load(row + lane) + load(row + 2 * kTaps + lane) * between;
          const Lanes second = load(row + lane + 4) + load(row + 2 * kTaps + lane + 4) * between;
          even += load(frames + lane) * first;
          odd += load(frames + lane + 4) * second;
        }
        const Lanes sum = even + odd;
        out[0] += sum[0] + sum[2];
        out[1] += sum[1] + sum[3];
      }
      return;
    }
    std::array<float, kTaps> kernel;
    weights(fraction, kernel);
    addSum(frames, channels, kernel, out, taps);
  }

  // Adds Σ frames[tap × channels + c] × weights[tap] over the first `taps` frames (all of the
  // kernel but at the end of a closing input's sound) onto out[c], for each of `channels`
  // interleaved channels, summed in a register per channel (added into the mix tap by tap,
  // every tap would wait on the last one's store: the mix might alias the input, as far as the
  // compiler knows).
  static void addSum(const float* frames, size_t channels, const std::array<float, kTaps>& weights,
                     float* out, size_t taps = kTaps) {
    for (size_t channel = 0; channel < channels; ++channel) {
      float sum = 0;
      for (size_t tap = 0; tap < taps; ++tap)
        sum += frames[tap * channels + channel] * weights[tap];
      out[channel] += sum;
    }
  }

 private:
  // Per tabulated position: its weights, then their difference to the next position's (what
  // the linear interpolation between the two scales); for stereo each weight twice.
  static constexpr int kMonoRow = 2 * kTaps;
  static constexpr int kStereoRow = 4 * kTaps;
  struct LaneRows {
    std::vector<float> mono, stereo;
  };
  static LaneRows makeLaneRows();
  static const LaneRows& laneRows() {
    static const LaneRows rows = makeLaneRows();
    return rows;
  }

  // Four floats (SSE on x86-64, NEON on ARM), through the compiler's vector extension: a plain
  // loop is not vectorised, as the compiler may not reorder a float sum.
  using Lanes = float __attribute__((vector_size(16)));
  static Lanes load(const float* at) {
    Lanes lanes;
    std::memcpy(&lanes, at, sizeof lanes);
    return lanes;
  }
};

}  // namespace pavrel::audio
