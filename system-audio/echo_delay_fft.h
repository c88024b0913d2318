#pragma once

#include <cstddef>
#include <vector>

namespace pavrel::system_audio {

// An in-place complex FFT of one power-of-two size, with its tables computed once: the delay
// estimator runs several a second, so nothing is allocated or recomputed per transform.
class Fft {
 public:
  // `size` must be a power of two, at least 2.
  explicit Fft(size_t size);

  size_t size() const { return size_; }

  // re/im each hold size() values. Forward is e^{-j...}; inverse is unscaled.
  void forward(float* re, float* im) const { run(re, im, false); }
  void inverse(float* re, float* im) const { run(re, im, true); }

 private:
  void run(float* re, float* im, bool inverse) const;

  size_t size_;
  std::vector<size_t> swaps_;  // index pairs of the bit-reversal permutation, flattened
  std::vector<float> cos_, sin_;
};

}  // namespace pavrel::system_audio
