#include "audio/audio_converter.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <string>

namespace pavrel::audio {

namespace {

constexpr const char* kErrorDomain = "pavrel.audio";
constexpr int64_t kOutputFormatMismatch = -1;
constexpr int64_t kInputFormatMismatch = -2;
constexpr int64_t kOutOfMemory = -3;
constexpr int64_t kResamplerFailed = -4;

constexpr uint32_t kMaxUint32 = std::numeric_limits<uint32_t>::max();
// speexdsp multiplies the fractional phase (< denominator) by its oversampling factor (at most
// 32) in 32-bit arithmetic, so a larger denominator silently corrupts the interpolation.
constexpr uint64_t kMaxRatioDenominator = kMaxUint32 / 32;
// Resampled floats go through scratch storage in pieces of at most this many frames, so its
// size does not follow the callers' output capacity.
constexpr uint32_t kMaxScratchFrames = 4096;

bool positiveFinite(double rate) {
  return std::isfinite(rate) && rate > 0;
}

bool knownSampleType(CommonFormat format) {
  return format == CommonFormat::Int16 || format == CommonFormat::Int32 ||
         format == CommonFormat::Float32;
}

struct Ratio {
  uint32_t num = 0;
  uint32_t den = 0;
};

// inRate / outRate as a reduced fraction. Rates are scaled to keep up to three decimals (so
// 16000.5 Hz is exact), and less precision is kept when the scaled values would not fit.
std::optional<Ratio> rateRatio(double inRate, double outRate) {
  for (double scale : {1000.0, 100.0, 10.0, 1.0}) {
    const double a = std::round(inRate * scale);
    const double b = std::round(outRate * scale);
    if (a < 1 || b < 1 || a > kMaxUint32 || b > kMaxUint32) continue;
    const auto num = static_cast<uint32_t>(a);
    const auto den = static_cast<uint32_t>(b);
    const uint32_t divisor = std::gcd(num, den);
    if (den / divisor > kMaxRatioDenominator) continue;
    return Ratio{num / divisor, den / divisor};
  }
  return std::nullopt;
}

uint32_t nominalRate(double rate) {
  return static_cast<uint32_t>(std::clamp(std::round(rate), 1.0, double{kMaxUint32}));
}

const char* sampleTypeName(CommonFormat format) {
  switch (format) {
    case CommonFormat::Int16:
      return "int16";
    case CommonFormat::Int32:
      return "int32";
    case CommonFormat::Float32:
      return "float32";
  }
  return "unknown";
}

std::string describe(const AudioFormat& format) {
  char text[128];
  std::snprintf(text, sizeof text, "%s, %u channel(s), %s, %g Hz",
                sampleTypeName(format.commonFormat), format.channelCount,
                format.interleaved ? "interleaved" : "non-interleaved", format.sampleRate);
  return text;
}

void fail(Error* error, int64_t code, std::string description) {
  if (error != nullptr) *error = Error{kErrorDomain, code, std::move(description)};
}

// One sample as float. memcpy because a backend's buffer need not be aligned for the type; it
// compiles to a plain load.
template <typename Sample>
float load(const uint8_t* base, size_t index) {
  Sample value;
  std::memcpy(&value, base + index * sizeof(Sample), sizeof(Sample));
  return static_cast<float>(value);
}

// Writes the scaled channel average of `frames` frames into `mono`. This touches every input
// sample, so mono and stereo, the layouts backends usually deliver, get loops without an inner
// channel loop.
template <typename Sample>
void mixToMono(float* mono, const PcmBuffer& buffer, uint32_t frames, float scale) {
  const AudioFormat& format = buffer.format();
  const auto buffers = buffer.buffers();
  const uint32_t channels = format.channelCount;
  if (format.interleaved) {
    const auto* in = static_cast<const uint8_t*>(buffers[0].data);
    if (channels == 1) {
      for (uint32_t i = 0; i < frames; ++i) mono[i] = load<Sample>(in, i) * scale;
    } else if (channels == 2) {
      for (uint32_t i = 0; i < frames; ++i) {
        mono[i] = (load<Sample>(in, 2 * size_t{i}) + load<Sample>(in, 2 * size_t{i} + 1)) * scale;
      }
    } else {
      for (uint32_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (uint32_t c = 0; c < channels; ++c) sum += load<Sample>(in, size_t{i} * channels + c);
        mono[i] = sum * scale;
      }
    }
    return;
  }
  const auto* first = static_cast<const uint8_t*>(buffers[0].data);
  for (uint32_t i = 0; i < frames; ++i) mono[i] = load<Sample>(first, i);
  for (uint32_t c = 1; c < channels; ++c) {
    const auto* in = static_cast<const uint8_t*>(buffers[c].data);
    for (uint32_t i = 0; i < frames; ++i) mono[i] += load<Sample>(in, i);
  }
  for (uint32_t i = 0; i < frames; ++i) mono[i] *= scale;
}

// Full scale of each sample type, as the divisor that maps it onto [-1, 1).
float fullScale(CommonFormat format) {
  switch (format) {
    case CommonFormat::Int16:
      return 32768.0f;
    case CommonFormat::Int32:
      return 2147483648.0f;
    case CommonFormat::Float32:
      return 1.0f;
  }
  return 1.0f;
}

// Rounds to nearest and saturates; NaN (from a float source, or an infinity smeared by the
// resampler's filter) becomes silence. Adding and removing 1.5 * 2^23 rounds a float of
// magnitude below 2^22 to an integer in the default (nearest) mode, which relies on strict float
// semantics (no -ffast-math); std::lrint would be a library call per sample, since it may set
// errno.
void toInt16(const float* in, size_t count, int16_t* out) {
  constexpr float kRounder = 12582912.0f;
  for (size_t i = 0; i < count; ++i) {
    float value = in[i] * 32768.0f;
    value = value >= 32767.0f ? 32767.0f : value;
    value = value <= -32768.0f ? -32768.0f : value;
    value = value == value ? value : 0.0f;  // NaN fails every comparison above
    out[i] = static_cast<int16_t>((value + kRounder) - kRounder);
  }
}

// Replaces `pending` with the buffer's frames as mono floats at full scale 1. False when out of
// memory.
bool takeInput(const PcmBuffer& buffer, std::vector<float>& pending) {
  const uint32_t frames = buffer.frameLength();
  const AudioFormat& format = buffer.format();
  try {
    pending.resize(frames);
  } catch (const std::bad_alloc&) {
    pending.clear();
    return false;
  }
  float* mono = pending.data();
  const float scale =
      1.0f / (fullScale(format.commonFormat) * static_cast<float>(format.channelCount));
  switch (format.commonFormat) {
    case CommonFormat::Int16:
      mixToMono<int16_t>(mono, buffer, frames, scale);
      break;
    case CommonFormat::Int32:
      mixToMono<int32_t>(mono, buffer, frames, scale);
      break;
    case CommonFormat::Float32:
      mixToMono<float>(mono, buffer, frames, scale);
      break;
  }
  return true;
}

}  // namespace

void AudioConverter::ResamplerDeleter::operator()(SpeexResamplerState_* state) const {
  speex_resampler_destroy(state);
}

AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to)
    : from_(from), to_(to) {}

AudioConverter::~AudioConverter() = default;

std::unique_ptr<AudioConverter> AudioConverter::create(const AudioFormat& from,
                                                       const AudioFormat& to) {
  if (to.commonFormat != CommonFormat::Int16 || to.channelCount != 1 || !to.interleaved ||
      !positiveFinite(to.sampleRate)) {
    return nullptr;
  }
  if (!knownSampleType(from.commonFormat) || from.channelCount == 0 ||
      !positiveFinite(from.sampleRate)) {
    return nullptr;
  }
  std::unique_ptr<AudioConverter> converter(new (std::nothrow) AudioConverter(from, to));
  if (!converter || from.sampleRate == to.sampleRate) return converter;

  const auto ratio = rateRatio(from.sampleRate, to.sampleRate);
  if (!ratio) return nullptr;
  int status = RESAMPLER_ERR_SUCCESS;
  converter->resampler_.reset(speex_resampler_init_frac(
      1, ratio->num, ratio->den, nominalRate(from.sampleRate), nominalRate(to.sampleRate),
      SPEEX_RESAMPLER_QUALITY_DEFAULT, &status));
  if (!converter->resampler_ || status != RESAMPLER_ERR_SUCCESS) return nullptr;
  return converter;
}

ConverterOutputStatus AudioConverter::convert(PcmBuffer& output, Error* error,
                                              const ConverterInputBlock& input) {
  output.setFrameLength(0);
  if (output.format() != to_) {
    fail(error, kOutputFormatMismatch,
         "output buffer format (" + describe(output.format()) +
             ") does not match the converter's output format (" + describe(to_) + ")");
    return ConverterOutputStatus::Error;
  }

  int16_t* const out = output.int16ChannelData();
  const uint32_t capacity = output.frameCapacity();
  const double inPerOut = from_.sampleRate / to_.sampleRate;
  uint32_t produced = 0;
  bool asking = true;
  bool endOfStream = false;

  while (produced < capacity) {
    if (pendingStart_ == pending_.size()) {
      if (!asking) break;
      const double wanted = std::ceil((capacity - produced) * inPerOut);
      auto status = ConverterInputStatus::NoDataNow;
      const PcmBuffer* buffer =
          input(static_cast<uint32_t>(std::clamp(wanted, 1.0, double{kMaxUint32})), status);
      if (status == ConverterInputStatus::HaveData && buffer != nullptr &&
          buffer->format() != from_) {
        output.setFrameLength(produced);
        fail(error, kInputFormatMismatch,
             "input buffer format (" + describe(buffer->format()) +
                 ") does not match the converter's input format (" + describe(from_) + ")");
        return ConverterOutputStatus::Error;
      }
      // An empty buffer ends the asking too: a source that keeps handing one out would
      // otherwise hold this loop forever.
      if (status != ConverterInputStatus::HaveData || buffer == nullptr ||
          buffer->frameLength() == 0) {
        endOfStream = status == ConverterInputStatus::EndOfStream;
        asking = false;
        continue;
      }
      pendingStart_ = 0;
      if (!takeInput(*buffer, pending_)) {
        output.setFrameLength(produced);
        fail(error, kOutOfMemory,
             "no memory to hold " + std::to_string(buffer->frameLength()) + " input frames");
        return ConverterOutputStatus::Error;
      }
    }

    const float* pending = pending_.data() + pendingStart_;
    const size_t pendingFrames = pending_.size() - pendingStart_;
    const uint32_t room = capacity - produced;
    uint32_t used = 0;
    uint32_t made = 0;
    if (!resampler_) {
      made = static_cast<uint32_t>(std::min<size_t>(pendingFrames, room));
      used = made;
      toInt16(pending, made, out + produced);
    } else {
      used = static_cast<uint32_t>(pendingFrames);  // pending holds one input buffer at most
      made = std::min(room, kMaxScratchFrames);
      if (scratch_.size() < made) scratch_.resize(kMaxScratchFrames);
      const int status = speex_resampler_process_float(resampler_.get(), 0, pending, &used,
                                                       scratch_.data(), &made);
      if (status != RESAMPLER_ERR_SUCCESS) {
        output.setFrameLength(produced);
        fail(error, kResamplerFailed,
             "speexdsp resampler failed: " + std::string(speex_resampler_strerror(status)));
        return ConverterOutputStatus::Error;
      }
      toInt16(scratch_.data(), made, out + produced);
    }
    pendingStart_ += used;
    produced += made;
    if (used == 0 && made == 0) break;  // no progress possible; never spin
  }

  output.setFrameLength(produced);
  if (produced > 0) return ConverterOutputStatus::HaveData;
  return endOfStream ? ConverterOutputStatus::EndOfStream : ConverterOutputStatus::InputRanDry;
}

}  // namespace pavrel::audio
