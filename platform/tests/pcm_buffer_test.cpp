/*
 * Checks the rules by which PCM memory is described, wrapped and allocated. A buffer either views
 * memory the caller supplies or owns storage it creates, and both ways refuse bad input with an
 * empty optional instead of a partial result. A view counts its whole capacity as valid frames
 * from the start, while created storage has length zero until a length is set. The last tests
 * cover the upper bound of that length and the typed access to 16-bit samples, which has to
 * survive a move.
 */
#include "audio/pcm_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace pavrel::audio {
namespace {

// Fills the struct directly instead of going through makeAudioFormat, so the cases below can also
// pass formats which that function refuses, such as one with zero channels.
AudioFormat format(CommonFormat type, uint32_t channels, bool interleaved = true) {
  return AudioFormat{type, 48000, channels, interleaved};
}

// NaN needs its own case because it compares false with everything: a bare "rate <= 0" test would
// let it through. A fractional rate such as 16000.5 is valid and must come back unrounded.
TEST(MakeAudioFormat, RejectsValuesThatCannotDescribePcm) {
  struct Case {
    double rate;
    uint32_t channels;
    bool made;
  };
  const Case cases[] = {
      {48000, 2, true},
      {16000.5, 1, true},
      {0, 2, false},
      {-48000, 2, false},
      {std::numeric_limits<double>::quiet_NaN(), 2, false},
      {std::numeric_limits<double>::infinity(), 2, false},
      {48000, 0, false},
  };
  for (const Case& c : cases) {
    const auto made = makeAudioFormat(CommonFormat::Float32, c.rate, c.channels, false);
    EXPECT_EQ(made.has_value(), c.made) << c.rate << " Hz, " << c.channels << " channels";
    if (made) {
      EXPECT_EQ(*made, (AudioFormat{CommonFormat::Float32, c.rate, c.channels, false}));
    }
  }
}

// The frame count follows from the byte size: 64 bytes of interleaved float stereo at 8 bytes a
// frame give 8 frames, and 20 bytes in each planar int16 buffer give 10. Six bytes of int16 stereo
// would be one and a half frames, so that list is refused. A null pointer is accepted only
// together with a size of zero.
TEST(PcmBufferViewing, AcceptsOnlyListsThatMatchTheFormat) {
  // Aligned for the widest sample type used here. The largest list entry is 64 bytes, so regions
  // starting 1024 bytes apart cannot overlap.
  alignas(8) static uint8_t bytes[4096];
  uint8_t* const a = bytes;
  uint8_t* const b = bytes + 1024;
  struct Case {
    const char* name;
    AudioFormat format;
    std::vector<AudioBuffer> list;
    std::optional<uint32_t> frames;  // nothing when the view must be refused
  };
  const Case cases[] = {
      {"interleaved float stereo", format(CommonFormat::Float32, 2), {{2, 64, a}}, 8},
      {"planar int16 stereo", format(CommonFormat::Int16, 2, false), {{1, 20, a}, {1, 20, b}}, 10},
      {"planar int32 mono", format(CommonFormat::Int32, 1, false), {{1, 12, a}}, 3},
      {"empty without data", format(CommonFormat::Int16, 2), {{2, 0, nullptr}}, 0},
      {"no buffers", format(CommonFormat::Int16, 2), {}, std::nullopt},
      {"two buffers for interleaved",
       format(CommonFormat::Int16, 2),
       {{2, 8, a}, {2, 8, b}},
       std::nullopt},
      {"one buffer for planar stereo",
       format(CommonFormat::Int16, 2, false),
       {{1, 8, a}},
       std::nullopt},
      {"channel count short", format(CommonFormat::Int16, 2), {{1, 8, a}}, std::nullopt},
      {"planar buffer with two channels",
       format(CommonFormat::Int16, 2, false),
       {{2, 8, a}, {1, 8, b}},
       std::nullopt},
      {"bytes without data", format(CommonFormat::Int16, 1), {{1, 8, nullptr}}, std::nullopt},
      {"half a frame", format(CommonFormat::Int16, 2), {{2, 6, a}}, std::nullopt},
      {"partial float sample", format(CommonFormat::Float32, 1), {{1, 6, a}}, std::nullopt},
      {"planar sizes differ",
       format(CommonFormat::Float32, 2, false),
       {{1, 16, a}, {1, 8, b}},
       std::nullopt},
      {"no channels", format(CommonFormat::Int16, 0), {{0, 0, a}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = PcmBuffer::viewing(c.format, c.list);
    ASSERT_EQ(view.has_value(), c.frames.has_value());
    // Refused cases end here; below this point both the view and the expected frame count hold a
    // value and may be dereferenced.
    if (!view) continue;
    EXPECT_EQ(view->frameCapacity(), *c.frames);
    EXPECT_EQ(view->frameLength(), *c.frames);
    EXPECT_EQ(view->format(), c.format);
    ASSERT_EQ(view->buffers().size(), c.list.size());
    for (size_t i = 0; i < c.list.size(); ++i) {
      EXPECT_EQ(view->buffers()[i].data, c.list[i].data);  // a view, not a copy
    }
  }
}

// Sizes must fit in 32 bits, per buffer and in total. Float stereo takes 8 bytes a frame, so 2^29
// frames need 2^32 bytes, one more than fits. Planar int16 stereo with 2^30 frames needs 2^31
// bytes per buffer, which fits, but the two together reach 2^32.
TEST(PcmBufferCreate, RefusesEmptyOrOversizedStorage) {
  struct Case {
    const char* name;
    AudioFormat format;
    uint32_t capacity;
  };
  const Case cases[] = {
      {"no frames", format(CommonFormat::Int16, 1), 0},
      {"one byte past 32 bits", format(CommonFormat::Float32, 2), 1u << 29},
      {"planar total past 32 bits", format(CommonFormat::Int16, 2, false), 1u << 30},
      // bytesPerFrame() itself wraps to 0 here.
      {"frame size past 32 bits", format(CommonFormat::Int16, 1u << 31), 1},
      {"no channels", format(CommonFormat::Int16, 0), 16},
      {"no rate", AudioFormat{CommonFormat::Int16, 0, 1, true}, 16},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(PcmBuffer::create(c.format, c.capacity).has_value()) << c.name;
  }
}

TEST(PcmBufferCreate, OwnsZeroedBuffersCoveringTheCapacity) {
  struct Case {
    AudioFormat format;
    uint32_t capacity;
    uint32_t bytesPerBuffer;
  };
  // Bytes per buffer are frames times the bytes one buffer holds per frame: 10 frames of
  // interleaved float stereo take 10 * 8 = 80, while each of the three planar int32 buffers holds
  // a single channel and takes 10 * 4 = 40.
  const Case cases[] = {
      {format(CommonFormat::Int16, 1), 100, 200},
      {format(CommonFormat::Float32, 2), 10, 80},
      {format(CommonFormat::Int32, 3, false), 10, 40},
  };
  for (const Case& c : cases) {
    auto buffer = PcmBuffer::create(c.format, c.capacity);
    ASSERT_TRUE(buffer.has_value());
    EXPECT_EQ(buffer->frameCapacity(), c.capacity);
    EXPECT_EQ(buffer->frameLength(), 0u);
    const auto list = buffer->buffers();
    ASSERT_EQ(list.size(), c.format.bufferCount());
    std::vector<const uint8_t*> starts;
    for (const AudioBuffer& b : list) {
      EXPECT_EQ(b.numberChannels, c.format.interleaved ? c.format.channelCount : 1u);
      // Fatal on mismatch, because the scan below reads as many bytes as this field claims.
      ASSERT_EQ(b.dataByteSize, c.bytesPerBuffer);
      const auto* data = static_cast<const uint8_t*>(b.data);
      EXPECT_TRUE(std::all_of(data, data + b.dataByteSize, [](uint8_t x) { return x == 0; }));
      starts.push_back(data);
    }
    // The buffers may lie in memory in any order. Once sorted, comparing neighbours is enough to
    // rule out overlap between any two.
    std::sort(starts.begin(), starts.end());
    for (size_t i = 1; i < starts.size(); ++i) {
      EXPECT_GE(starts[i] - starts[i - 1], static_cast<ptrdiff_t>(c.bytesPerBuffer));  // no overlap
    }
  }
}

TEST(PcmBuffer, FrameLengthClampsToCapacity) {
  auto buffer = PcmBuffer::create(format(CommonFormat::Int16, 1), 64);
  buffer->setFrameLength(10);
  EXPECT_EQ(buffer->frameLength(), 10u);
  buffer->setFrameLength(65);
  EXPECT_EQ(buffer->frameLength(), 64u);
}

TEST(PcmBuffer, Int16DataIsTheFirstBufferOnlyForInt16) {
  // Planar stereo gives two buffers, so the check can tell the first from the second. Index 7
  // below is the last of its 8 frames.
  auto samples = PcmBuffer::create(format(CommonFormat::Int16, 2, false), 8);
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(samples->int16ChannelData(), samples->buffers()[0].data);
  // Moving the buffer must not leave the data pointer behind.
  samples->int16ChannelData()[7] = 1234;
  PcmBuffer moved = std::move(*samples);
  EXPECT_EQ(moved.int16ChannelData(), moved.buffers()[0].data);
  EXPECT_EQ(moved.int16ChannelData()[7], 1234);

  // Samples of 4 bytes must not be reachable as int16, so the accessor returns null for these
  // formats.
  for (CommonFormat other : {CommonFormat::Int32, CommonFormat::Float32}) {
    const auto buffer = PcmBuffer::create(format(other, 1), 8);
    EXPECT_EQ(buffer->int16ChannelData(), nullptr);
  }
  int16_t backing[4] = {1, 2, 3, 4};
  // Four mono samples, 8 bytes. The typed pointer of a view has to be the caller's own array.
  const AudioBuffer list{1, sizeof backing, backing};
  const auto view = PcmBuffer::viewing(format(CommonFormat::Int16, 1), {&list, 1});
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->int16ChannelData(), backing);
}

}  // namespace
}  // namespace pavrel::audio
