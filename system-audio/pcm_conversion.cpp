/*
 * Resamples one captured buffer per call into 16-bit samples, sizing the output from the two rates
 * and lending the input to the converter through a callback.
 */
#include "pcm_conversion.h"

#include <cmath>
#include <limits>

namespace pavrel::system_audio {

uint32_t conversionCapacity(uint32_t inputFrames, double inputRate, double outputRate) {
  // For example, 1024 frames from 48000 to 16000 Hz give 341.33, rounded up to 342, plus 512: 854.
  const double frames = std::ceil(inputFrames * (outputRate / inputRate)) + 512;
  constexpr double kMax = std::numeric_limits<uint32_t>::max();
  // A buffer this large cannot be made anyway; the caller then drops the input.
  return frames < kMax ? static_cast<uint32_t>(frames) : std::numeric_limits<uint32_t>::max();
}

std::span<const int16_t> ConversionBuffer::convert(audio::AudioConverter& converter,
                                                   const audio::PcmBuffer& input) {
  const auto& to = converter.outputFormat();
  const uint32_t capacity =
      conversionCapacity(input.frameLength(), input.format().sampleRate, to.sampleRate);
  // Only the capacity is compared, so one ConversionBuffer must stay with one output format.
  if (!output_ || output_->frameCapacity() < capacity) {
    output_ = audio::PcmBuffer::create(to, capacity);
    if (!output_) return {};
  }
  // The converter may ask again within one call; handing over the same input twice would repeat
  // its sound.
  bool handedOver = false;
  Error error;
  const auto status =
      converter.convert(*output_, &error, [&](uint32_t, audio::ConverterInputStatus& inputStatus) {
        if (handedOver) {
          inputStatus = audio::ConverterInputStatus::NoDataNow;
          return static_cast<const audio::PcmBuffer*>(nullptr);
        }
        handedOver = true;
        inputStatus = audio::ConverterInputStatus::HaveData;
        return &input;
      });
  if (status == audio::ConverterOutputStatus::Error) return {};
  return int16Samples(*output_);
}

PcmChunk convertToChunk(audio::AudioConverter& converter, const audio::PcmBuffer& input) {
  // The samples point into this local buffer, so they are copied before it goes away.
  ConversionBuffer buffer;
  const auto samples = buffer.convert(converter, input);
  return PcmChunk(samples.begin(), samples.end());
}

}  // namespace pavrel::system_audio
