#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "audio/audio_converter.h"
#include "audio/pcm_buffer.h"
#include "pcm_stream.h"

namespace pavrel::system_audio {

// Output frames to offer for `inputFrames` at inputRate: the resampled count rounded up, plus
// 512 frames of headroom for what the converter still holds from earlier calls.
uint32_t conversionCapacity(uint32_t inputFrames, double inputRate, double outputRate);

// One conversion as every source performs it: an output buffer of conversionCapacity(), the
// input handed over once (HaveData) and then NoDataNow, and the produced samples. The output
// buffer is kept and reused, so once it has grown to the largest cycle, converting allocates
// nothing. One per source, used on its capture thread.
class ConversionBuffer {
 public:
  // The samples produced, valid until the next call; empty on an error, when no output buffer
  // can be made or when nothing was produced.
  std::span<const int16_t> convert(audio::AudioConverter& converter, const audio::PcmBuffer& input);

 private:
  std::optional<audio::PcmBuffer> output_;
};

// The same as a chunk of its own, for one-off conversions.
PcmChunk convertToChunk(audio::AudioConverter& converter, const audio::PcmBuffer& input);

}  // namespace pavrel::system_audio
