#pragma once

#include <cstdint>
#include <vector>

namespace pavrel::system_audio {

// The far signal's recent past, read back at a fractional delay: a delay that follows a
// drifting clock moves by a fraction of a sample per frame, and whole-sample steps would each
// upset the canceller's adapted filter.
class FarDelayLine {
 public:
  FarDelayLine(int64_t maxDelay, int64_t frame);

  // Appends one frame of `far` and writes into `out` the same frame `delay` samples earlier
  // (0..maxDelay; the past before the first frame is silence).
  void process(const int16_t* far, double delay, int16_t* out);
  // The frame process() appended last, read again at another delay (a second filter's).
  void read(double delay, int16_t* out) const;

 private:
  const int64_t frame_;
  const int64_t capacity_;
  std::vector<float> ring_;  // twice capacity_: every sample at i and i + capacity_
  int64_t written_ = 0;
};

}  // namespace pavrel::system_audio
