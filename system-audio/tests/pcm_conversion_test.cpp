/*
 * Checks how the output buffer for a sample rate conversion is sized, and what one conversion call
 * returns as 16-bit samples. The conversion tests make a converter for a fixed pair of formats,
 * fill or wrap an input buffer, and look at the returned chunk. The caller owns the converter, so
 * one can serve a run of calls.
 */
#include "pcm_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pavrel::system_audio {
namespace {

using audio::AudioFormat;
using audio::CommonFormat;

TEST(ConversionCapacity, RoundsUpAndAddsHeadroom) {
  struct Case {
    uint32_t frames;
    double in, out;
    uint32_t capacity;
  };
  // The values follow frames * out / in, rounded up, plus 512. From 48000 to 16000, 480 frames
  // give 160 + 512 = 672, and 1 frame gives a third, rounded up to 1, so 513. At 16000.5 the
  // 160.005 becomes 161. The last case exceeds 32 bits and stays at the maximum.
  for (const Case& c :
       {Case{480, 48000, 16000, 672}, Case{441, 44100, 16000, 672}, Case{1, 48000, 16000, 513},
        Case{0, 48000, 16000, 512}, Case{1024, 16000, 48000, 3584}, Case{480, 48000, 16000.5, 673},
        Case{std::numeric_limits<uint32_t>::max(), 1, 48000,
             std::numeric_limits<uint32_t>::max()}}) {
    EXPECT_EQ(conversionCapacity(c.frames, c.in, c.out), c.capacity)
        << c.frames << " " << c.in << "→" << c.out;
  }
}

TEST(ConvertToChunk, HandsTheInputOverOnceAndReturnsTheSamples) {
  const AudioFormat mono16{CommonFormat::Int16, 16000, 1, true};
  auto converter = audio::AudioConverter::create(mono16, mono16);
  ASSERT_TRUE(converter);
  auto input = audio::PcmBuffer::create(mono16, 320);
  ASSERT_TRUE(input);
  input->setFrameLength(320);
  for (int i = 0; i < 320; ++i) input->int16ChannelData()[i] = static_cast<int16_t>(i * 7);
  const PcmChunk chunk = convertToChunk(*converter, *input);
  ASSERT_EQ(chunk.size(), 320u);
  EXPECT_EQ(chunk[100], 700);
}

TEST(ConvertToChunk, ResamplesStereoFloatToTheOutputRate) {
  const AudioFormat stereo{CommonFormat::Float32, 48000, 2, true};
  const AudioFormat mono16{CommonFormat::Int16, 16000, 1, true};
  auto converter = audio::AudioConverter::create(stereo, mono16);
  ASSERT_TRUE(converter);
  std::vector<float> samples(2 * 480);
  size_t total = 0;
  for (int cycle = 0; cycle < 100; ++cycle) {
    for (size_t i = 0; i < 480; ++i) {
      // The phase counts frames from the first cycle, so the sine runs unbroken across buffers.
      const float v =
          0.25f *
          static_cast<float>(std::sin(
              2 * M_PI * 440 * static_cast<double>(cycle * 480 + static_cast<int>(i)) / 48000.0));
      samples[2 * i] = samples[2 * i + 1] = v;
    }
    audio::AudioBuffer buffer{2, static_cast<uint32_t>(samples.size() * sizeof(float)),
                              samples.data()};
    auto view = audio::PcmBuffer::viewing(stereo, {&buffer, 1});
    ASSERT_TRUE(view);
    // The same converter takes all 100 * 480 = 48000 frames, so its filter delay is paid once and
    // not per call.
    total += convertToChunk(*converter, *view).size();
  }
  EXPECT_NEAR(static_cast<double>(total), 16000.0, 64);  // one second, less the filter delay
}

TEST(ConvertToChunk, InputInTheWrongFormatGivesNothing) {
  const AudioFormat mono16{CommonFormat::Int16, 16000, 1, true};
  const AudioFormat float48{CommonFormat::Float32, 48000, 1, true};
  // This converter expects 48 kHz float but is handed 16-bit samples at 16 kHz.
  auto converter = audio::AudioConverter::create(float48, mono16);
  ASSERT_TRUE(converter);
  auto input = audio::PcmBuffer::create(mono16, 160);
  input->setFrameLength(160);
  EXPECT_TRUE(convertToChunk(*converter, *input).empty());
}

}  // namespace
}  // namespace pavrel::system_audio
