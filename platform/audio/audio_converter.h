#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "audio/audio_format.h"
#include "audio/pcm_buffer.h"
#include "error.h"

struct SpeexResamplerState_;

namespace pavrel::audio {

// What an input block says about the buffer it returns.
enum class ConverterInputStatus { HaveData = 0, NoDataNow = 1, EndOfStream = 2 };
enum class ConverterOutputStatus { HaveData = 0, InputRanDry = 1, EndOfStream = 2, Error = 3 };

// Asked for input during one convert() call: sets `status` and returns the next buffer (in
// the converter's input format) when it is HaveData, null otherwise.
using ConverterInputBlock =
    std::function<const PcmBuffer*(uint32_t framesWanted, ConverterInputStatus& status)>;

// Converts int16/int32/float32 PCM of any channel count and rate into signed 16-bit mono
// interleaved at the output rate: sample type, then a channel average down to mono, then
// speexdsp's resampler. Resampler history and input not yet used are kept across calls and
// never reset.
class AudioConverter {
 public:
  // Nothing when the output is not 16-bit mono interleaved or a rate cannot be resampled.
  static std::unique_ptr<AudioConverter> create(const AudioFormat& from, const AudioFormat& to);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  const AudioFormat& inputFormat() const { return from_; }
  const AudioFormat& outputFormat() const { return to_; }

  // Fills `output` (format = outputFormat()) from its start, asking `input` for data until it
  // has no more for now or the output is full; never writes past output.frameCapacity() and
  // sets output.frameLength() to the frames produced. On Error, *error says why.
  ConverterOutputStatus convert(PcmBuffer& output, Error* error, const ConverterInputBlock& input);

 private:
  AudioConverter(const AudioFormat& from, const AudioFormat& to);

  AudioFormat from_;
  AudioFormat to_;
  struct ResamplerDeleter {
    void operator()(SpeexResamplerState_* state) const;
  };
  std::unique_ptr<SpeexResamplerState_, ResamplerDeleter> resampler_;  // null when rates match
  std::vector<float> pending_;  // mono input not yet resampled, oldest first
  size_t pendingStart_ = 0;
  std::vector<float> scratch_;
};

}  // namespace pavrel::audio
