#pragma once

#include <cstdint>

#include "audio/audio_converter.h"
#include "audio/pcm_buffer.h"
#include "pcm_stream.h"

namespace pavrel::system_audio {

// Output frames to offer for `inputFrames` at inputRate: the resampled count rounded up, plus
// 512 frames of headroom for what the converter still holds from earlier calls.
uint32_t conversionCapacity(uint32_t inputFrames, double inputRate, double outputRate);

// One conversion as every source performs it: an output buffer of conversionCapacity(), the
// input handed over once (HaveData) and then NoDataNow, and the produced samples as a chunk.
// An error, no output buffer or no frames produced give an empty chunk.
PcmChunk convertToChunk(audio::AudioConverter& converter, const audio::PcmBuffer& input);

}  // namespace pavrel::system_audio
