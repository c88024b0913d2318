#include "pcm_conversion.h"

#include <cmath>
#include <limits>

namespace pavrel::system_audio {

uint32_t conversionCapacity(uint32_t inputFrames, double inputRate, double outputRate) {
  const double frames = std::ceil(inputFrames * (outputRate / inputRate)) + 512;
  constexpr double kMax = std::numeric_limits<uint32_t>::max();
  // A buffer this large cannot be made anyway; the caller then drops the input.
  return frames < kMax ? static_cast<uint32_t>(frames) : std::numeric_limits<uint32_t>::max();
}

PcmChunk convertToChunk(audio::AudioConverter& converter, const audio::PcmBuffer& input) {
  const auto& to = converter.outputFormat();
  auto output = audio::PcmBuffer::create(
      to, conversionCapacity(input.frameLength(), input.format().sampleRate, to.sampleRate));
  if (!output) return {};
  bool handedOver = false;
  Error error;
  const auto status =
      converter.convert(*output, &error, [&](uint32_t, audio::ConverterInputStatus& inputStatus) {
        if (handedOver) {
          inputStatus = audio::ConverterInputStatus::NoDataNow;
          return static_cast<const audio::PcmBuffer*>(nullptr);
        }
        handedOver = true;
        inputStatus = audio::ConverterInputStatus::HaveData;
        return &input;
      });
  if (status == audio::ConverterOutputStatus::Error || output->frameLength() == 0) return {};
  return int16Samples(*output);
}

}  // namespace pavrel::system_audio
