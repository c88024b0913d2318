#pragma once

// The cancellers the quality benchmark compares, each as "far and near in, cleaned near out"
// over whole signals in 10 ms frames, with the CPU time the processing took.
#include <cstdint>
#include <string>
#include <vector>

namespace pavrel::bench {

using Pcm = std::vector<int16_t>;

struct Processed {
  Pcm out;
  double cpuSeconds = 0;
};

// Our EchoCanceller (speexdsp canceller + preprocessor, tail 2048) with PAVREL_AEC_DELAY set
// to `delaySetting` ("0": speexdsp alone, as before the delay stage).
Processed runEchoCanceller(const Pcm& far, const Pcm& near, int rate,
                           const std::string& delaySetting);

// WebRTC audio processing 0.3: its echo canceller with the extended filter and delay-agnostic
// mode, nothing else. False when the benchmark was built without it.
bool haveWebRtc();
Processed runWebRtc(const Pcm& far, const Pcm& near, int rate);

}  // namespace pavrel::bench
