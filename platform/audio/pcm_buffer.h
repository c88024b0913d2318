#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_format.h"

namespace pavrel::audio {

// One buffer of a buffer list as a capture backend delivers it: `data` holds `dataByteSize`
// bytes of `numberChannels` interleaved channels.
struct AudioBuffer {
  uint32_t numberChannels = 0;
  uint32_t dataByteSize = 0;
  void* data = nullptr;
};

// PCM frames in a known format: either storage of its own, or a view of a backend's buffer
// list that copies nothing and allocates nothing (the list must outlive the view).
class PcmBuffer {
 public:
  // An empty buffer able to hold frameCapacity frames; nothing when the capacity is 0 or the
  // storage would not fit in 32-bit byte counts.
  static std::optional<PcmBuffer> create(const AudioFormat& format, uint32_t frameCapacity);
  // A view of `buffers`; nothing when their number, channel counts or byte sizes do not match
  // the format. frameLength = frameCapacity = the frames the list holds.
  static std::optional<PcmBuffer> viewing(const AudioFormat& format,
                                          std::span<const AudioBuffer> buffers);

  PcmBuffer(PcmBuffer&&) noexcept = default;
  PcmBuffer& operator=(PcmBuffer&&) noexcept = default;
  PcmBuffer(const PcmBuffer&) = delete;
  PcmBuffer& operator=(const PcmBuffer&) = delete;

  const AudioFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return frameCapacity_; }
  uint32_t frameLength() const { return frameLength_; }
  // Clamped to the capacity.
  void setFrameLength(uint32_t frames);

  // The first channel's samples when the format is 16-bit integer, else null.
  const int16_t* int16ChannelData() const;
  int16_t* int16ChannelData();

  // The buffers (one when interleaved, one per channel otherwise) with byte sizes that cover
  // the whole capacity.
  std::span<const AudioBuffer> buffers() const { return buffers_; }

 private:
  PcmBuffer(const AudioFormat& format, uint32_t frameCapacity);

  AudioFormat format_;
  uint32_t frameCapacity_ = 0;
  uint32_t frameLength_ = 0;
  std::vector<uint8_t> storage_;          // empty for a view
  std::vector<AudioBuffer> ownBuffers_;   // empty for a view
  std::span<const AudioBuffer> buffers_;  // ownBuffers_, or the viewed list
};

}  // namespace pavrel::audio
