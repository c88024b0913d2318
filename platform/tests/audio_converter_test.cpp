/*
 * Checks the converter from captured audio in varied layouts to mono 16-bit samples: which format
 * pairs it accepts, what it does to length, pitch and level, and how it reports running out of
 * input. Float signals are laid out in a Source, which hands out views of its frames; an input
 * block passes those views to convert(), and the samples that come back are compared or measured.
 * A converter keeps state between calls, so the chunks of one signal go through one converter in
 * order. The views own no samples, so their Source has to outlive them.
 */
#include "audio/audio_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace pavrel::audio {
namespace {

AudioFormat format(CommonFormat type, double rate, uint32_t channels, bool interleaved = true) {
  return AudioFormat{type, rate, channels, interleaved};
}

AudioFormat s16Mono(double rate) {
  return format(CommonFormat::Int16, rate, 1);
}

// Works out each sample from its index instead of adding up a phase, so long signals do not drift.
// For 1000 Hz at a rate of 48000 a cycle takes 48 frames, and frame 12 holds the positive peak.
std::vector<float> sine(double frequency, double rate, uint32_t frames, float amplitude) {
  std::vector<float> samples(frames);
  for (uint32_t i = 0; i < frames; ++i) {
    samples[i] =
        amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / rate));
  }
  return samples;
}

// A view of part of a Source, with the buffer list it points into kept alive beside it.
struct Chunk {
  // Moving a Chunk leaves the vector's storage where it is, so the view in `buffer` stays valid.
  std::vector<AudioBuffer> list;
  std::optional<PcmBuffer> buffer;
};

// Input laid out the way a capture backend hands it over, built from one float signal per
// channel.
struct Source {
  // These three are initialised in the order they are declared, and the size of `planes` is
  // computed from the two before it.
  AudioFormat format;
  uint32_t frames = 0;
  std::vector<std::vector<uint8_t>> planes;  // one per buffer

  // Needs at least one channel. The first one sets the frame count, so the others must be at least
  // as long.
  Source(CommonFormat type, double rate, bool interleaved,
         const std::vector<std::vector<float>>& channels)
      : format(audio::format(type, rate, static_cast<uint32_t>(channels.size()), interleaved)),
        frames(static_cast<uint32_t>(channels[0].size())),
        planes(format.bufferCount(),
               std::vector<uint8_t>(size_t{format.bytesPerFrame()} * frames)) {
    for (size_t c = 0; c < channels.size(); ++c) {
      for (uint32_t i = 0; i < frames; ++i) {
        // Interleaved samples of a frame sit side by side: for 16-bit stereo, channel 1 of frame 3
        // starts at byte (3 * 2 + 1) * 2 = 14. Planar channels have a plane each, so there the
        // frame alone gives the position.
        uint8_t* at = interleaved ? &planes[0][(i * channels.size() + c) * format.bytesPerSample()]
                                  : &planes[c][i * format.bytesPerSample()];
        write(at, channels[c][i]);
      }
    }
  }

  void write(uint8_t* at, float value) const {
    switch (format.commonFormat) {
      case CommonFormat::Int16: {
        // Full scale is 32767 here, so that 1.0 still fits; 0.5 becomes 16384 after rounding.
        const auto sample = static_cast<int16_t>(std::lrint(value * 32767.0f));
        std::memcpy(at, &sample, sizeof sample);
        break;
      }
      case CommonFormat::Int32: {
        // The factor is a double because a float cannot hold 2147483647: it would round up to
        // 2147483648, and 1.0 would overflow the sample.
        const auto sample = static_cast<int32_t>(std::lrint(value * 2147483647.0));
        std::memcpy(at, &sample, sizeof sample);
        break;
      }
      case CommonFormat::Float32:
        std::memcpy(at, &value, sizeof value);
        break;
    }
  }

  // Both arguments count frames, and the caller keeps first + count within `frames`. For
  // interleaved 16-bit stereo, view(480, 480) starts at byte 1920 and spans 1920 bytes. No samples
  // are copied.
  Chunk view(uint32_t first, uint32_t count) const {
    Chunk chunk;
    for (const auto& plane : planes) {
      chunk.list.push_back(
          AudioBuffer{format.interleaved ? format.channelCount : 1u, count * format.bytesPerFrame(),
                      const_cast<uint8_t*>(plane.data()) + first * format.bytesPerFrame()});
    }
    chunk.buffer = PcmBuffer::viewing(format, chunk.list);
    return chunk;
  }
};

// Converts one buffer the way callers do: the input block hands it over, then has nothing more
// for now.
ConverterOutputStatus convertOnce(AudioConverter& converter, const PcmBuffer& input,
                                  PcmBuffer& output, Error& error) {
  // The converter may ask again within one convert() call. Without this flag it would be given the
  // same frames a second time.
  bool handedOver = false;
  return converter.convert(
      output, &error, [&](uint32_t, ConverterInputStatus& status) -> const PcmBuffer* {
        status = handedOver ? ConverterInputStatus::NoDataNow : ConverterInputStatus::HaveData;
        return std::exchange(handedOver, true) ? nullptr : &input;
      });
}

// Every chunk in a fresh output with room for it plus slack, as callers size theirs.
std::vector<int16_t> convertInChunks(AudioConverter& converter, const Source& source,
                                     uint32_t chunkFrames) {
  // At 48000 to 16000 the ratio is a third, so a chunk of 480 frames gets an output of 160 + 512 =
  // 672 frames. The slack leaves space for frames the converter held back from earlier chunks.
  const double outPerIn = converter.outputFormat().sampleRate / source.format.sampleRate;
  std::vector<int16_t> result;
  for (uint32_t first = 0; first < source.frames; first += chunkFrames) {
    const uint32_t count = std::min(chunkFrames, source.frames - first);
    const Chunk chunk = source.view(first, count);
    auto output = PcmBuffer::create(converter.outputFormat(),
                                    static_cast<uint32_t>(std::ceil(count * outPerIn)) + 512);
    Error error;
    // Running dry is accepted here, since a short chunk may yield no output yet.
    EXPECT_NE(convertOnce(converter, *chunk.buffer, *output, error), ConverterOutputStatus::Error)
        << error.description;
    const int16_t* samples = output->int16ChannelData();
    result.insert(result.end(), samples, samples + output->frameLength());
  }
  return result;
}

// Root mean square over [first, last), which must not be empty. Squares are summed as doubles, as
// a few full-scale ones would already overflow an int.
double rms(const std::vector<int16_t>& samples, size_t first, size_t last) {
  double sum = 0;
  for (size_t i = first; i < last; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(last - first));
}

// A cycle crosses zero twice, so half the crossings divided by the window's length in seconds
// gives the pitch: 2000 crossings in 16000 samples at 16000 Hz are 1000 Hz. Zero counts as
// positive, so a sample landing exactly on it adds no extra crossing.
double zeroCrossingFrequency(const std::vector<int16_t>& samples, size_t first, size_t last,
                             double rate) {
  int crossings = 0;
  for (size_t i = first + 1; i < last; ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  return crossings / 2.0 / (static_cast<double>(last - first) / rate);
}

TEST(AudioConverterCreate, AcceptsOnlyMonoS16OutputAndRepresentableRates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    AudioFormat from;
    AudioFormat to;
    // Whether create() must return a converter; a refused pair gives null.
    bool made;
  };
  // The accepted cases come first. The refused ones then spoil one property at a time: output
  // type, channels or layout, an input without channels, and rates that are zero, negative, not
  // finite, or outside the range. 5e9 is above 4294967295, the largest 32-bit value, and 1e-4 is
  // below 0.001.
  const Case cases[] = {
      {"float stereo to s16 mono", format(CommonFormat::Float32, 48000, 2), s16Mono(16000), true},
      {"int32 6 ch planar", format(CommonFormat::Int32, 44100, 6, false), s16Mono(16000), true},
      {"same rate", format(CommonFormat::Int16, 16000, 1), s16Mono(16000), true},
      {"fractional output rate", format(CommonFormat::Float32, 48000, 1), s16Mono(16000.5), true},
      {"fractional input rate", format(CommonFormat::Float32, 44099.75, 1), s16Mono(16000), true},
      {"float output", format(CommonFormat::Float32, 48000, 2),
       format(CommonFormat::Float32, 16000, 1), false},
      {"stereo output", format(CommonFormat::Float32, 48000, 2),
       format(CommonFormat::Int16, 16000, 2), false},
      {"planar output", format(CommonFormat::Float32, 48000, 2),
       format(CommonFormat::Int16, 16000, 1, false), false},
      {"no input channels", format(CommonFormat::Float32, 48000, 0), s16Mono(16000), false},
      {"zero input rate", format(CommonFormat::Float32, 0, 2), s16Mono(16000), false},
      {"negative output rate", format(CommonFormat::Float32, 48000, 2), s16Mono(-16000), false},
      {"NaN input rate", format(CommonFormat::Float32, nan, 2), s16Mono(16000), false},
      {"infinite output rate", format(CommonFormat::Float32, 48000, 2), s16Mono(inf), false},
      {"rate beyond 32 bits", format(CommonFormat::Float32, 48000, 2), s16Mono(5e9), false},
      {"rate below a thousandth", format(CommonFormat::Float32, 48000, 2), s16Mono(1e-4), false},
  };
  for (const Case& c : cases) {
    const auto converter = AudioConverter::create(c.from, c.to);
    EXPECT_EQ(converter != nullptr, c.made) << c.name;
    if (converter) {
      // The formats must come back as given, fractions of a hertz included.
      EXPECT_EQ(converter->inputFormat(), c.from) << c.name;
      EXPECT_EQ(converter->outputFormat(), c.to) << c.name;
    }
  }
}

struct SineCase {
  const char* name;
  CommonFormat type;
  bool interleaved;
  // One gain per channel, so the size is also the channel count. A negative gain inverts the
  // channel.
  std::vector<float> channelGains;
  double frequency;
  // The size of the mean gain, since channels are averaged: four channels at 1 and two at 0 give 4
  // / 6, and 1 with -1 gives 0.
  double expectedLevel;  // relative to the input sine; 0 for silence
};

// Found by GoogleTest through argument-dependent lookup, so it has to stay in the namespace of
// SineCase. It makes failures print the case's name.
void PrintTo(const SineCase& c, std::ostream* os) {
  *os << c.name;
}

class SineTo16k : public testing::TestWithParam<SineCase> {};

// A sine at half scale, one second at 48 kHz in 10 ms chunks, to 16 kHz: the length must follow
// the rate (the resampler's delay stays in the stream rather than being cut), the pitch and the
// level of the channel average must survive, and a tone the output rate cannot carry must be
// filtered out rather than folded down.
TEST_P(SineTo16k, KeepsLengthPitchAndLevel) {
  const SineCase& c = GetParam();
  const std::vector<float> tone = sine(c.frequency, 48000, 48000, 0.5f);
  std::vector<std::vector<float>> channels;
  for (float gain : c.channelGains) {
    channels.emplace_back(tone);
    for (float& sample : channels.back()) sample *= gain;
  }
  const Source source(c.type, 48000, c.interleaved, channels);
  auto converter = AudioConverter::create(source.format, s16Mono(16000));
  ASSERT_NE(converter, nullptr);

  const std::vector<int16_t> out = convertInChunks(*converter, source, 480);

  // 48000 frames at a third of the rate. This must be an ASSERT, because a much shorter output
  // would make the window below wrap around.
  ASSERT_NEAR(static_cast<double>(out.size()), 16000, 3);
  const size_t first = 200;  // past the filter's start-up
  // With 16000 samples the window is [200, 15900), about 0.98 seconds, which holds some 981 cycles
  // of a 1000 Hz tone.
  const size_t last = out.size() - 100;
  // Silence has no pitch to measure, and an expected level of 0 would be a divisor further down,
  // so these cases end here.
  if (c.expectedLevel == 0) {
    EXPECT_LT(rms(out, first, last), 1.5);  // rounding noise only
    return;
  }
  EXPECT_NEAR(zeroCrossingFrequency(out, first, last, 16000), c.frequency, 5);
  // A sine's RMS is its amplitude over the square root of 2, so level 1 at half scale comes to
  // about 11585 in 16-bit steps, and level 0.5 to about 5793.
  const double expected = c.expectedLevel * 0.5 / std::sqrt(2.0) * 32768;
  // Half a decibel either way allows an error of roughly 6 percent in level.
  EXPECT_NEAR(20 * std::log10(rms(out, first, last) / expected), 0, 0.5);
}

// An output rate of 16000 carries tones below 8000 Hz. So 6000 must come through at full level,
// while 9000 must vanish; unfiltered, it would fold down to 7000. The names become part of the
// test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SineTo16k,
    testing::Values(
        SineCase{"Float32StereoInterleaved", CommonFormat::Float32, true, {1, 1}, 1000, 1},
        SineCase{"Int16StereoInterleaved", CommonFormat::Int16, true, {1, 1}, 1000, 1},
        SineCase{"Int32StereoPlanar", CommonFormat::Int32, false, {1, 1}, 1000, 1},
        SineCase{"Float32ThreeChannelPlanar", CommonFormat::Float32, false, {1, 1, 1}, 1000, 1},
        SineCase{"Int16Mono", CommonFormat::Int16, true, {1}, 1000, 1},
        SineCase{"Int32SixChannelInterleaved",
                 CommonFormat::Int32,
                 true,
                 {1, 1, 1, 1, 0, 0},
                 1000,
                 2.0 / 3},
        SineCase{"NearOutputNyquist", CommonFormat::Float32, true, {1, 1}, 6000, 1},
        SineCase{"OppositeChannelsCancel", CommonFormat::Float32, true, {1, -1}, 1000, 0},
        SineCase{"OppositePlanarInt32Cancel", CommonFormat::Int32, false, {1, -1}, 1000, 0},
        SineCase{"LeftOnlyIsHalfLevel", CommonFormat::Float32, true, {1, 0}, 1000, 0.5},
        SineCase{
            "OneOfFourPlanarIsQuarterLevel", CommonFormat::Int16, false, {0, 0, 1, 0}, 1000, 0.25},
        SineCase{"AboveOutputNyquistIsFilteredOut", CommonFormat::Float32, true, {1, 1}, 9000, 0}),
    [](const testing::TestParamInfo<SineCase>& param) { return std::string(param.param.name); });

TEST(AudioConverter, SameRateInt16MonoPassesThroughExactly) {
  // The fixed seed gives the same samples on every run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sampleValue(-32768, 32767);
  std::vector<int16_t> samples(10000);
  for (int16_t& s : samples) s = static_cast<int16_t>(sampleValue(random));
  // The extremes and the values around zero are set by hand, as the random draw may miss them.
  samples[0] = -32768;
  samples[1] = 32767;
  samples[2] = 0;
  samples[3] = -1;
  auto converter = AudioConverter::create(s16Mono(16000), s16Mono(16000));
  ASSERT_NE(converter, nullptr);

  // Odd chunk sizes, so chunk edges land anywhere.
  std::vector<int16_t> out;
  // The counts run 1, 4, 13, 40, 121, 364, 1093 and 3280. The next would be 9841, but 4916 samples
  // are used by then, so it is cut to the remaining 5084.
  for (uint32_t first = 0, count = 1; first < samples.size();
       first += count, count = count * 3 + 1) {
    count = std::min<uint32_t>(count, static_cast<uint32_t>(samples.size()) - first);
    AudioBuffer part{1, count * 2, samples.data() + first};
    auto input = PcmBuffer::viewing(s16Mono(16000), {&part, 1});
    auto output = PcmBuffer::create(s16Mono(16000), count + 512);
    Error error;
    ASSERT_EQ(convertOnce(*converter, *input, *output, error), ConverterOutputStatus::HaveData);
    // At equal rates nothing may be held back, so each chunk comes out whole in its own call.
    ASSERT_EQ(output->frameLength(), count);
    out.insert(out.end(), output->int16ChannelData(), output->int16ChannelData() + count);
  }
  EXPECT_EQ(out, samples);
}

// Callers reuse buffers of their own and set how much of each is filled.
TEST(AudioConverter, ReadsOnlyTheFramesInTheInputLength) {
  for (bool interleaved : {true, false}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "planar");
    const AudioFormat from = format(CommonFormat::Int16, 16000, 2, interleaved);
    auto input = PcmBuffer::create(from, 100);
    for (const AudioBuffer& b : input->buffers()) {
      std::fill_n(static_cast<int16_t*>(b.data), b.dataByteSize / 2, int16_t{1000});
    }
    // 40 of the 100 frames count as filled, though the rest hold samples too.
    input->setFrameLength(40);
    auto converter = AudioConverter::create(from, s16Mono(16000));
    // There is room for far more than 100 frames, so reading past the filled part would show up as
    // a longer output.
    auto output = PcmBuffer::create(s16Mono(16000), 1000);
    Error error;
    ASSERT_EQ(convertOnce(*converter, *input, *output, error), ConverterOutputStatus::HaveData);
    ASSERT_EQ(output->frameLength(), 40u);
    // Both channels hold 1000, so their average is 1000 as well, up to the last of the 40 frames.
    EXPECT_EQ(output->int16ChannelData()[39], 1000);
  }
}

TEST(AudioConverter, FractionalOutputRateKeepsItsFraction) {
  // Twenty seconds at 16000.5 Hz is ten frames more than at 16000 Hz.
  const Source source(CommonFormat::Float32, 48000, true, {sine(440, 48000, 20 * 48000, 0.25f)});
  auto converter = AudioConverter::create(source.format, s16Mono(16000.5));
  ASSERT_NE(converter, nullptr);
  // The tolerance of 2 is tighter than the ten frames in question: rounding the rate to 16000
  // would give 320000, and to 16001 would give 320020.
  EXPECT_NEAR(static_cast<double>(convertInChunks(*converter, source, 480).size()), 320010, 2);
}

// Hands out a Source chunk by chunk, one each time it is asked, until there is no more.
class QueuedInput {
 public:
  QueuedInput(const Source& source, uint32_t chunkFrames)
      : source_(source), chunkFrames_(chunkFrames) {}

  // The block refers to this object, which must outlive it. The position lives in the object and
  // not in the block, so a new block for a later convert() call goes on where the last one
  // stopped.
  ConverterInputBlock block() {
    return [this](uint32_t, ConverterInputStatus& status) -> const PcmBuffer* {
      if (next_ >= source_.frames) {
        status = ConverterInputStatus::NoDataNow;
        return nullptr;
      }
      // Replacing the previous chunk ends its life, as a backend's buffer would.
      const uint32_t count = std::min(chunkFrames_, source_.frames - next_);
      current_ = source_.view(next_, count);
      next_ += count;
      status = ConverterInputStatus::HaveData;
      return &*current_.buffer;
    };
  }
  // True once the last chunk has been handed out, even if the converter has not used it up yet.
  bool drained() const { return next_ >= source_.frames; }

 private:
  // Held by reference, so the Source must outlive this object.
  const Source& source_;
  uint32_t chunkFrames_;
  uint32_t next_ = 0;
  Chunk current_;
};

// Output rooms far smaller than the input produces keep the unused input for later calls:
// many small calls must give exactly what one big call gives, never writing past the room.
TEST(AudioConverter, SmallOutputRoomLosesNothingAndStaysInBounds) {
  const Source source(CommonFormat::Float32, 48000, false,
                      {sine(1000, 48000, 9600, 0.5f), sine(300, 48000, 9600, 0.3f)});
  // These cover a plain ratio of 1 to 3, equal rates, and a fractional rate.
  for (double outRate : {16000.0, 48000.0, 16000.5}) {
    SCOPED_TRACE(outRate);
    // Two converters, because each keeps state of its own and both runs must start from the same
    // one.
    auto whole = AudioConverter::create(source.format, s16Mono(outRate));
    auto pieces = AudioConverter::create(source.format, s16Mono(outRate));
    ASSERT_TRUE(whole && pieces);

    auto big = PcmBuffer::create(s16Mono(outRate), 100000);
    QueuedInput allAtOnce(source, 480);
    Error error;
    // The input is 0.2 seconds long and gives at most 9600 frames, far below the room of 100000. A
    // single call therefore takes in all 20 chunks.
    ASSERT_EQ(whole->convert(*big, &error, allAtOnce.block()), ConverterOutputStatus::HaveData);
    ASSERT_TRUE(allAtOnce.drained());
    const std::vector<int16_t> expected(big->int16ChannelData(),
                                        big->int16ChannelData() + big->frameLength());

    // A chunk of 480 frames gives about 160 at a rate of 16000, which is 22 rooms of 7 and 6
    // frames over, so calls end in the middle of a chunk.
    constexpr uint32_t kRoom = 7;
    constexpr int16_t kGuard = 0x5a5a;
    std::vector<int16_t> storage(kRoom + 64, kGuard);
    // The converter is told of 14 bytes, the first 7 samples. The 64 guard samples behind them are
    // outside its view, and a changed one means it wrote too far.
    AudioBuffer list{1, kRoom * 2, storage.data()};
    auto small = PcmBuffer::viewing(s16Mono(outRate), {&list, 1});
    QueuedInput trickle(source, 480);
    std::vector<int16_t> got;
    // The longest case needs about 1372 calls. The bound ends the test even if the converter keeps
    // reporting data.
    for (int call = 0; call < 100000; ++call) {
      const auto status = pieces->convert(*small, &error, trickle.block());
      ASSERT_LE(small->frameLength(), kRoom);
      ASSERT_TRUE(std::all_of(storage.begin() + kRoom, storage.end(),
                              [](int16_t s) { return s == kGuard; }));
      // Frames are collected before the status is looked at, so what the last call wrote is kept.
      got.insert(got.end(), storage.begin(), storage.begin() + small->frameLength());
      if (status != ConverterOutputStatus::HaveData) break;
    }
    EXPECT_EQ(got, expected);
  }
}

// Scripted input block answers, in order; past the script it has nothing for now.
struct Answer {
  ConverterInputStatus status;
  bool withBuffer;
};

TEST(AudioConverter, StatusSaysWhyItStopped) {
  const Source source(CommonFormat::Int16, 48000, true, {sine(1000, 48000, 480, 0.5f)});
  // One channel without frames: a valid buffer of length zero.
  const Source empty(CommonFormat::Int16, 48000, true, {std::vector<float>{}});
  using In = ConverterInputStatus;
  using Out = ConverterOutputStatus;
  struct Case {
    const char* name;
    const Source* chunk;
    std::vector<Answer> answers;
    Out expected;
    // How often the block must be asked. Asking again after a final answer would fail the case.
    int expectedAsks;
  };
  // Once a call has produced frames it reports HaveData, whatever stopped it afterwards. The
  // reason for stopping is reported when the output stayed empty. A buffer without frames, or
  // HaveData without a buffer, counts as nothing for now.
  const Case cases[] = {
      {"nothing now", &source, {{In::NoDataNow, false}}, Out::InputRanDry, 1},
      {"end of stream", &source, {{In::EndOfStream, false}}, Out::EndOfStream, 1},
      {"data without a buffer", &source, {{In::HaveData, false}}, Out::InputRanDry, 1},
      {"empty buffer", &empty, {{In::HaveData, true}}, Out::InputRanDry, 1},
      {"data then nothing",
       &source,
       {{In::HaveData, true}, {In::NoDataNow, false}},
       Out::HaveData,
       2},
      {"data then end",
       &source,
       {{In::HaveData, true}, {In::EndOfStream, false}},
       Out::HaveData,
       2},
      {"buffer ignored unless HaveData", &source, {{In::NoDataNow, true}}, Out::InputRanDry, 1},
  };
  for (const Case& c : cases) {
    // 16000 goes through resampling, while 48000 equals the input rate.
    for (double outRate : {16000.0, 48000.0}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(outRate));
      auto converter = AudioConverter::create(source.format, s16Mono(outRate));
      ASSERT_NE(converter, nullptr);
      const Chunk chunk = c.chunk->view(0, c.chunk->frames);
      // The room exceeds what the 480-frame chunk yields at either rate, so the converter has to
      // ask a second time after taking it.
      auto output = PcmBuffer::create(s16Mono(outRate), 1000);
      // Starts with a full length, so a call that yields nothing must set it back to zero to pass.
      output->setFrameLength(1000);
      int asks = 0;
      Error error;
      const auto status = converter->convert(
          *output, &error, [&](uint32_t wanted, In& inputStatus) -> const PcmBuffer* {
            EXPECT_GT(wanted, 0u);
            const Answer answer = asks < static_cast<int>(c.answers.size())
                                      ? c.answers[static_cast<size_t>(asks)]
                                      : Answer{In::NoDataNow, false};
            ++asks;
            inputStatus = answer.status;
            return answer.withBuffer ? &*chunk.buffer : nullptr;
          });
      EXPECT_EQ(status, c.expected);
      EXPECT_EQ(asks, c.expectedAsks);
      EXPECT_EQ(output->frameLength() > 0, c.expected == Out::HaveData);
    }
  }
}

TEST(AudioConverter, RejectsBuffersInTheWrongFormat) {
  const AudioFormat from = format(CommonFormat::Float32, 48000, 2);
  const std::vector<float> tone = sine(1000, 48000, 480, 0.5f);
  struct Case {
    const char* name;
    AudioFormat input;
    AudioFormat output;
  };
  const Case cases[] = {
      {"input rate", format(CommonFormat::Float32, 44100, 2), s16Mono(16000)},
      {"input channels", format(CommonFormat::Float32, 48000, 1), s16Mono(16000)},
      {"input sample type", format(CommonFormat::Int32, 48000, 2), s16Mono(16000)},
      {"input layout", format(CommonFormat::Float32, 48000, 2, false), s16Mono(16000)},
      {"output rate", from, s16Mono(8000)},
      {"output channels", from, format(CommonFormat::Int16, 16000, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converter = AudioConverter::create(from, s16Mono(16000));
    ASSERT_NE(converter, nullptr);
    // The source is built in the case's input format, with the tone copied into each channel. In
    // the output cases that format equals `from`, so the output buffer is the one thing wrong.
    const Source source(c.input.commonFormat, c.input.sampleRate, c.input.interleaved,
                        std::vector<std::vector<float>>(c.input.channelCount, tone));
    const Chunk chunk = source.view(0, source.frames);
    auto output = PcmBuffer::create(c.output, 1000);
    Error error;
    // The block hands out the same chunk without end, so it is the format check that must end the
    // call.
    const auto status = converter->convert(*output, &error, [&](uint32_t, ConverterInputStatus& s) {
      s = ConverterInputStatus::HaveData;
      return &*chunk.buffer;
    });
    EXPECT_EQ(status, ConverterOutputStatus::Error);
    EXPECT_EQ(output->frameLength(), 0u);
    EXPECT_EQ(error.domain, "pavrel.audio");
    EXPECT_LT(error.code, 0);
    // The first word of the case name is the side at fault: "input rate" gives "input", and the
    // message must contain "input buffer format". New cases need names that start the same way.
    const std::string side = std::string(c.name).substr(0, std::string(c.name).find(' '));
    EXPECT_NE(error.description.find(side + " buffer format"), std::string::npos)
        << error.description;
  }
}

TEST(AudioConverter, RoundsClipsAndSilencesOutOfRangeFloats) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One step of the 16-bit output.
  const float lsb = 1.0f / 32768;
  struct Case {
    float in;
    int16_t out;
  };
  // Floats are scaled by 32768 and rounded to the nearest step, so 0.6 of a step becomes 1 and 0.4
  // becomes 0. Scaled, 1.0 is 32768, one too many, and clips to 32767, while -1.0 fits exactly.
  // Infinities clip like other large values, and NaN turns into silence.
  const Case cases[] = {
      {0.5f, 16384}, {-0.5f, -16384}, {0.6f * lsb, 1}, {-0.6f * lsb, -1}, {0.4f * lsb, 0},
      {1.0f, 32767}, {-1.0f, -32768}, {1.5f, 32767},   {-1.5f, -32768},   {1e30f, 32767},
      {inf, 32767},  {-inf, -32768},  {nan, 0},
  };
  std::vector<float> in;
  for (const Case& c : cases) in.push_back(c.in);
  // Float32 input is copied bit for bit, so infinity and NaN reach the converter unchanged.
  const Source source(CommonFormat::Float32, 16000, true, {in});
  auto converter = AudioConverter::create(source.format, s16Mono(16000));
  ASSERT_NE(converter, nullptr);
  // Equal rates keep one output sample per input, so results can be matched by index. The 13
  // values go in as 4, 4, 4 and 1.
  const std::vector<int16_t> out = convertInChunks(*converter, source, 4);
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(out[i], cases[i].out) << "input " << cases[i].in;
}

}  // namespace
}  // namespace pavrel::audio
