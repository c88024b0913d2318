// Cost of one second of audio through speexdsp alone versus through AudioConverter, which adds
// the sample-type conversion, the channel average, int16 output and the per-chunk buffers that
// its callers create. Compare the two times directly: both run the same resampler on the same
// number of 480-frame chunks.

#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/audio_converter.h"

namespace {

using pavrel::audio::AudioBuffer;
using pavrel::audio::AudioConverter;
using pavrel::audio::AudioFormat;
using pavrel::audio::CommonFormat;
using pavrel::audio::ConverterInputStatus;
using pavrel::audio::PcmBuffer;

constexpr uint32_t kChunkFrames = 480;  // 10 ms at 48 kHz
constexpr uint32_t kChunksPerSecond = 100;
// A 480-frame chunk at 3:1 gives about 160 frames. The integer division rounds up, 482 / 3 = 160,
// and the 512 extra frames bring the capacity to 672, so output space does not cut a chunk short.
constexpr uint32_t kOutputCapacity = (kChunkFrames + 2) / 3 + 512;

// Interleaved sine: i / channels gives the samples of one frame the same value. At 1000 Hz a
// period is 48 frames, so the second holds exactly 1000 periods and replaying it from the start in
// the next iteration makes no jump in the resampler's input.
std::vector<float> tone(uint32_t channels) {
  std::vector<float> samples(size_t{kChunkFrames} * kChunksPerSecond * channels);
  for (size_t i = 0; i < samples.size(); ++i) {
    const size_t frame = i / channels;
    samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 *
                                                    static_cast<double>(frame) / 48000));
  }
  return samples;
}

// Items are input frames, so the reported items per second divided by 48000 is the number of times
// faster than real time.
void reportRealtime(benchmark::State& state) {
  // One iteration is one second of 48 kHz input.
  state.SetItemsProcessed(state.iterations() * 48000);
}

// The resampler is created once and keeps its filter history over all chunks and iterations, so
// its setup stays outside the timed loop.
void BM_BareSpeexResampler_48kTo16k(benchmark::State& state) {
  int error = 0;
  SpeexResamplerState* resampler =
      speex_resampler_init(1, 48000, 16000, SPEEX_RESAMPLER_QUALITY_DEFAULT, &error);
  const std::vector<float> input = tone(1);
  std::vector<float> output(kOutputCapacity);
  for (auto _ : state) {
    for (uint32_t chunk = 0; chunk < kChunksPerSecond; ++chunk) {
      // Both lengths are set again for each chunk because speexdsp overwrites them with the frames
      // it consumed and produced.
      spx_uint32_t inLength = kChunkFrames;
      spx_uint32_t outLength = kOutputCapacity;
      speex_resampler_process_float(resampler, 0, input.data() + size_t{chunk} * kChunkFrames,
                                    &inLength, output.data(), &outLength);
      benchmark::DoNotOptimize(output.data());
      benchmark::ClobberMemory();
    }
  }
  speex_resampler_destroy(resampler);
  reportRealtime(state);
}
BENCHMARK(BM_BareSpeexResampler_48kTo16k);

void BM_AudioConverter_Float32Stereo48kToS16Mono16k(benchmark::State& state) {
  const AudioFormat from{CommonFormat::Float32, 48000, 2, true};
  const AudioFormat to{CommonFormat::Int16, 16000, 1, true};
  auto converter = AudioConverter::create(from, to);
  std::vector<float> input = tone(2);
  pavrel::Error error;
  for (auto _ : state) {
    for (uint32_t chunk = 0; chunk < kChunksPerSecond; ++chunk) {
      // The size is in bytes, 480 * 2 * 4 = 3840, while the offset counts floats: chunk 1 starts
      // at float 960.
      const AudioBuffer list{2, kChunkFrames * 2 * sizeof(float),
                             input.data() + size_t{chunk} * kChunkFrames * 2};
      const auto view = PcmBuffer::viewing(from, {&list, 1});
      // The view and the output buffer are made inside the timed loop on purpose, once per chunk,
      // while the converter itself lives through the whole run.
      auto output = PcmBuffer::create(to, kOutputCapacity);
      bool handedOver = false;
      const auto status = converter->convert(
          *output, &error, [&](uint32_t, ConverterInputStatus& inputStatus) -> const PcmBuffer* {
            // The first request gets the chunk; a further request within the same convert call
            // gets NoDataNow and null, so the same audio is not fed twice. The old value of
            // handedOver is needed for both the status and the returned pointer, hence the copy in
            // first before it is set.
            inputStatus =
                handedOver ? ConverterInputStatus::NoDataNow : ConverterInputStatus::HaveData;
            const bool first = !handedOver;
            handedOver = true;
            return first ? &*view : nullptr;
          });
      benchmark::DoNotOptimize(status);
      benchmark::DoNotOptimize(output->int16ChannelData());
      benchmark::ClobberMemory();
    }
  }
  reportRealtime(state);
}
BENCHMARK(BM_AudioConverter_Float32Stereo48kToS16Mono16k);

}  // namespace
