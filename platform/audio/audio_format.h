#pragma once

#include <cstdint>
#include <optional>

namespace pavrel::audio {

// Sample types the conversion layer understands.
enum class CommonFormat { Int16, Int32, Float32 };

// A linear PCM format. Interleaved formats keep every channel in one buffer; otherwise there is
// one buffer per channel.
struct AudioFormat {
  CommonFormat commonFormat = CommonFormat::Int16;
  double sampleRate = 0;
  uint32_t channelCount = 0;
  bool interleaved = true;

  uint32_t bytesPerSample() const { return commonFormat == CommonFormat::Int16 ? 2u : 4u; }
  // Bytes one frame takes in one buffer.
  uint32_t bytesPerFrame() const {
    return interleaved ? bytesPerSample() * channelCount : bytesPerSample();
  }
  uint32_t bufferCount() const { return interleaved ? 1u : channelCount; }

  bool operator==(const AudioFormat&) const = default;
};

// The format, or nothing when the values cannot describe PCM (a rate that is not a positive
// finite number, no channels).
std::optional<AudioFormat> makeAudioFormat(CommonFormat commonFormat, double sampleRate,
                                           uint32_t channelCount, bool interleaved);

// Where a buffer's first frame lies in time: frames at the buffer's own rate since the
// capture process's clock began. Buffers of different streams with the same time were
// captured at the same moment.
struct AudioTimeStamp {
  int64_t sampleTime = 0;
  // Frames at the buffer's rate by which reading it onto that clock has moved its sound earlier
  // than its drift alone would, summed since its stream began (MixInput::pulledFrames): what a
  // stage that pairs it with another stream must follow. 0 where nothing moves it.
  double pulledFrames = 0;
};

}  // namespace pavrel::audio
