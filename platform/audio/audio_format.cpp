#include "audio/audio_format.h"

#include <cmath>

namespace pavrel::audio {

std::optional<AudioFormat> makeAudioFormat(CommonFormat commonFormat, double sampleRate,
                                           uint32_t channelCount, bool interleaved) {
  // Written as a positive test so that NaN fails it too.
  if (!(std::isfinite(sampleRate) && sampleRate > 0) || channelCount == 0) return std::nullopt;
  return AudioFormat{commonFormat, sampleRate, channelCount, interleaved};
}

}  // namespace pavrel::audio
