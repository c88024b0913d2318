#pragma once

#include <array>
#include <cstddef>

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
};

}  // namespace pavrel::audio
