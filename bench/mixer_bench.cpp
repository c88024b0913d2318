// Cost per second of 16 kHz audio of the mixer (frame pairs in, saturated mix written to a
// descriptor) against a plain loop doing the same arithmetic and writes on the caller's thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "echo_canceller.h"
#include "mixer.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;

// Points a standard descriptor at /dev/null for the life of a benchmark: the mixer writes its
// PCM to stdout and progress lines to stderr.
class Silenced {
 public:
  explicit Silenced(int fd) : fd_(fd), saved_(dup(fd)) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, fd);
    close(null);
  }
  ~Silenced() {
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_, saved_;
};

void BM_PlainMixLoop(benchmark::State& state) {
  Silenced out(1);
  const std::vector<int16_t> system(kFrame, 1200), mic(kFrame, -700);
  std::vector<int16_t> mixed(kFrame);
  for (auto _ : state) {
    for (int offset = 0; offset < kRate; offset += kFrame) {
      for (int i = 0; i < kFrame; ++i) {
        mixed[i] =
            static_cast<int16_t>(std::clamp(system[i] * 1.0 + mic[i] * 3.0, -32768.0, 32767.0));
      }
      benchmark::DoNotOptimize(write(1, mixed.data(), mixed.size() * 2));
    }
  }
  state.SetItemsProcessed(state.iterations() * kRate);
}
BENCHMARK(BM_PlainMixLoop)->Unit(benchmark::kMicrosecond);

void BM_Mixer(benchmark::State& state) {
  Silenced out(1);
  Silenced err(2);
  const std::vector<int16_t> system(kFrame, 1200), mic(kFrame, -700);
  auto output = std::make_shared<pavrel::system_audio::PcmOutput>(1, kRate);
  // Woken as in mixed mode: once per hand-off of the canceller.
  pavrel::system_audio::Mixer mixer(output, kRate,
                                    pavrel::system_audio::EchoCanceller::kFramesPerWake * kFrame);
  for (auto _ : state) {
    for (int offset = 0; offset < kRate; offset += kFrame) {
      mixer.addSystem(system);
      mixer.addMic(mic);
    }
    mixer.waitUntilDrained();
    output->flush();
  }
  state.SetItemsProcessed(state.iterations() * kRate);
}
BENCHMARK(BM_Mixer)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
