// Cost of reading one input into the system mix on a drifting clock (every frame between two
// samples: the 16-tap fractional reader) against reading it on the mix's own clock (a copy per
// frame), and against a bare 16-tap FIR loop doing the same arithmetic: 48 kHz stereo in 10 ms
// cycles, per second of audio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "audio/fractional_reader.h"
#include "audio/input_drifts.h"
#include "audio/mix_input.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kCycle = kRate / 100;

std::vector<float> cycleOfSound() {
  std::vector<float> out(size_t{kCycle} * kChannels);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  return out;
}

// `drifting`: another input on the same clock has a precise 100 ppm measure, which this one
// follows from its first cycle (InputDrifts), so every read falls between two frames.
void readSecond(benchmark::State& state, bool drifting) {
  auto drifts = std::make_shared<pavrel::audio::InputDrifts>();
  if (drifting) drifts->publish(drifts->add(), {100.0, 1.0});
  pavrel::audio::MixInput input(pavrel::audio::tenMillisecondCycles(kRate, kChannels), drifts);
  const std::vector<float> sound = cycleOfSound();
  std::vector<float> mix(sound.size());
  for (int i = 0; i < 4; ++i) input.push(sound);  // primed, with room to drift
  for (auto _ : state) {
    for (int cycle = 0; cycle < 100; ++cycle) {
      input.push(sound);
      benchmark::DoNotOptimize(input.addCycleTo(mix));
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRate);
}

void BM_MixInputOnTheMixClock(benchmark::State& state) {
  readSecond(state, false);
}
BENCHMARK(BM_MixInputOnTheMixClock)->Unit(benchmark::kMicrosecond);

void BM_MixInputDrifting(benchmark::State& state) {
  readSecond(state, true);
}
BENCHMARK(BM_MixInputDrifting)->Unit(benchmark::kMicrosecond);

// The same sums as the drifting read, with the kernel's weights fetched per frame, in a plain
// loop over a flat buffer.
void BM_BareFractionalRead(benchmark::State& state) {
  constexpr size_t kTaps = pavrel::audio::FractionalReader::kTaps;
  const std::vector<float> sound = cycleOfSound();
  std::vector<float> history(sound.size() + kTaps * kChannels, 0.1f);
  std::copy(sound.begin(), sound.end(), history.begin() + kTaps * kChannels);
  std::vector<float> mix(sound.size());
  std::array<float, kTaps> weights{};
  double fraction = 0.25;
  for (auto _ : state) {
    for (int cycle = 0; cycle < 100; ++cycle) {
      for (size_t frame = 0; frame < kCycle; ++frame) {
        pavrel::audio::FractionalReader::weights(fraction, weights);
        fraction += 1e-4;
        if (fraction >= 1) fraction -= 1;
        const float* in = history.data() + frame * kChannels;
        for (size_t channel = 0; channel < kChannels; ++channel) {
          float sum = 0;
          for (size_t tap = 0; tap < kTaps; ++tap)
            sum += in[tap * kChannels + channel] * weights[tap];
          mix[frame * kChannels + channel] += sum;
        }
      }
      benchmark::DoNotOptimize(mix.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRate);
}
BENCHMARK(BM_BareFractionalRead)->Unit(benchmark::kMicrosecond);

}  // namespace
