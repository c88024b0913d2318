/*
 * Builds PCM buffers in two ways: one zeroed block cut into equal slices, or a checked view of a
 * caller's buffer list. Both end with a span of buffer descriptions, and the accessors read only
 * that span, so they work the same whoever owns the bytes.
 */
#include "audio/pcm_buffer.h"

#include <cmath>
#include <limits>

namespace pavrel::audio {

namespace {

constexpr uint64_t kMaxBytes = std::numeric_limits<uint32_t>::max();

bool describesPcm(const AudioFormat& format) {
  return std::isfinite(format.sampleRate) && format.sampleRate > 0 && format.channelCount > 0;
}

// Bytes of one frame in one buffer, counted in 64 bits: AudioFormat::bytesPerFrame() wraps for
// absurd channel counts.
uint64_t frameBytes(const AudioFormat& format) {
  return uint64_t{format.bytesPerSample()} * (format.interleaved ? format.channelCount : 1u);
}

}  // namespace

PcmBuffer::PcmBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {}

std::optional<PcmBuffer> PcmBuffer::create(const AudioFormat& format, uint32_t frameCapacity) {
  if (!describesPcm(format) || frameCapacity == 0) return std::nullopt;
  const uint64_t perFrame = frameBytes(format);
  if (perFrame > kMaxBytes) return std::nullopt;
  const uint64_t perBuffer = perFrame * frameCapacity;  // < 2^64: both factors < 2^32
  // Dividing the limit keeps the test itself from overflowing when the buffers are added up.
  if (perBuffer > kMaxBytes / format.bufferCount()) return std::nullopt;

  PcmBuffer buffer(format, frameCapacity);
  const uint32_t count = format.bufferCount();
  buffer.storage_.assign(static_cast<size_t>(perBuffer) * count, 0);
  buffer.ownBuffers_.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    // With two-byte samples, two separate channels and 480 frames, each slice is 960 bytes and the
    // second channel starts at byte 960 of 1920.
    buffer.ownBuffers_[i] =
        AudioBuffer{format.interleaved ? format.channelCount : 1u, static_cast<uint32_t>(perBuffer),
                    buffer.storage_.data() + perBuffer * i};
  }
  // The span points at the vector's heap elements, which stay put when the vector is moved, so the
  // defaulted moves keep it valid.
  buffer.buffers_ = buffer.ownBuffers_;
  return buffer;
}

std::optional<PcmBuffer> PcmBuffer::viewing(const AudioFormat& format,
                                            std::span<const AudioBuffer> buffers) {
  if (!describesPcm(format) || buffers.size() != format.bufferCount()) return std::nullopt;
  const uint32_t channelsPerBuffer = format.interleaved ? format.channelCount : 1u;
  const uint64_t perFrame = frameBytes(format);
  for (const AudioBuffer& buffer : buffers) {
    if (buffer.numberChannels != channelsPerBuffer) return std::nullopt;
    // Null data is accepted for an empty buffer: such a view has zero frames, which create() would
    // refuse.
    if (buffer.data == nullptr && buffer.dataByteSize != 0) return std::nullopt;
    if (buffer.dataByteSize % perFrame != 0) return std::nullopt;
    // Channels of one frame line up only when every buffer holds the same number of frames.
    if (buffer.dataByteSize != buffers[0].dataByteSize) return std::nullopt;
  }
  const auto frames = static_cast<uint32_t>(buffers[0].dataByteSize / perFrame);
  PcmBuffer view(format, frames);
  view.frameLength_ = frames;
  view.buffers_ = buffers;
  return view;
}

void PcmBuffer::setFrameLength(uint32_t frames) {
  frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_;
}

const int16_t* PcmBuffer::int16ChannelData() const {
  // In an interleaved format the first channel's samples lie channelCount apart from this pointer;
  // otherwise they are adjacent.
  if (format_.commonFormat != CommonFormat::Int16 || buffers_.empty()) return nullptr;
  return static_cast<const int16_t*>(buffers_[0].data);
}

int16_t* PcmBuffer::int16ChannelData() {
  if (format_.commonFormat != CommonFormat::Int16 || buffers_.empty()) return nullptr;
  return static_cast<int16_t*>(buffers_[0].data);
}

}  // namespace pavrel::audio
