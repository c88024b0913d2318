// Cost per second of 16 kHz audio of the echo canceller's live path against the bare speexdsp
// calls it makes: one canceller and one preprocessor run per 10 ms frame, tail 2048.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <vector>

#include "echo_canceller.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;
constexpr int kTail = 2048;

struct Signals {
  std::vector<int16_t> far, near;
};

// One second of a far signal and a near signal holding its delayed, halved echo and a talker.
const Signals& oneSecond() {
  static const Signals signals = [] {
    Signals s{std::vector<int16_t>(kRate), std::vector<int16_t>(kRate)};
    for (int i = 0; i < kRate; ++i) {
      s.far[i] = static_cast<int16_t>(6000 * std::sin(i * 0.0864) + 2000 * std::sin(i * 0.31));
    }
    for (int i = 0; i < kRate; ++i) {
      const double echo = i >= 64 ? s.far[i - 64] * 0.5 : 0.0;
      s.near[i] = static_cast<int16_t>(echo + 3000 * std::sin(i * 0.259));
    }
    return s;
  }();
  return signals;
}

void BM_BareSpeexEchoAndPreprocess(benchmark::State& state) {
  const Signals& s = oneSecond();
  SpeexEchoState* echo = speex_echo_state_init(kFrame, kTail);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kFrame, kRate);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  std::vector<int16_t> out(kFrame);
  for (auto _ : state) {
    for (int offset = 0; offset < kRate; offset += kFrame) {
      speex_echo_cancellation(echo, s.near.data() + offset, s.far.data() + offset, out.data());
      speex_preprocess_run(pre, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
  state.SetItemsProcessed(state.iterations() * kRate);
}
BENCHMARK(BM_BareSpeexEchoAndPreprocess)->Unit(benchmark::kMillisecond);

// Far in chunks of 512, near in chunks of 170, interleaved the way two capture threads would
// deliver them, then waiting until every frame is out.
void BM_EchoCancellerLivePath(benchmark::State& state) {
  const Signals& s = oneSecond();
  pavrel::system_audio::EchoCanceller aec(kRate, kTail, true);
  int64_t frames = 0;
  aec.onFrame = [&frames](const auto&, const auto& near) {
    ++frames;
    benchmark::DoNotOptimize(near.data());
  };
  for (auto _ : state) {
    size_t farPos = 0, nearPos = 0;
    while (farPos < s.far.size() || nearPos < s.near.size()) {
      if (farPos <= nearPos && farPos < s.far.size()) {
        const size_t n = std::min<size_t>(512, s.far.size() - farPos);
        aec.addFar({s.far.data() + farPos, n});
        farPos += n;
      } else {
        const size_t n = std::min<size_t>(170, s.near.size() - nearPos);
        aec.addNear({s.near.data() + nearPos, n});
        nearPos += n;
      }
    }
    aec.waitUntilDrained();
  }
  state.SetItemsProcessed(state.iterations() * kRate);
  if (frames != state.iterations() * (kRate / kFrame)) {
    state.SkipWithError("not every frame came out of the canceller");
  }
}
BENCHMARK(BM_EchoCancellerLivePath)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
