#include "pcm_stream.h"

#include <bit>
#include <cmath>
#include <string>

#include "io/env_number.h"
#include "io/stream_write.h"

namespace pavrel::system_audio {

namespace {
constexpr const char* kSampleRateVariable = "PAVREL_SYSTEM_AUDIO_SAMPLE_RATE";
}

double outputSampleRate() {
  const auto text = io::environmentValue(kSampleRateVariable).value_or("16000");
  return io::parseWholeDouble(text).value_or(kDefaultOutputSampleRate);
}

Status checkOutputSampleRate() {
  const double rate = outputSampleRate();
  // Outside this range the converters and the canceller still run, but uselessly: at 1e9 Hz a
  // 10 ms frame is ten million samples and nothing comes out in real time.
  if (std::isfinite(rate) && rate >= kMinOutputSampleRate && rate <= kMaxOutputSampleRate) {
    return Status::success();
  }
  const auto text = io::environmentValue(kSampleRateVariable).value_or("");
  return Error{"PavrelSystemAudio", 0,
               std::string(kSampleRateVariable) + "=" + text +
                   " is not a usable sample rate: give a rate in Hz from 8000 to 192000"};
}

audio::AudioFormat outputFormat() {
  return audio::AudioFormat{audio::CommonFormat::Int16, outputSampleRate(), 1, true};
}

void writePcm(int fd, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  io::writeToHost(fd, bytes.data(), bytes.size());
}

void writePcm16(int fd, std::span<const int16_t> samples) {
  if (samples.empty()) return;
  if constexpr (std::endian::native == std::endian::little) {
    // The samples are already in stream byte order: write them where they are.
    writePcm(fd, {reinterpret_cast<const uint8_t*>(samples.data()), samples.size_bytes()});
  } else {
    std::vector<uint8_t> bytes(samples.size_bytes());
    for (size_t i = 0; i < samples.size(); ++i) {
      const auto value = static_cast<uint16_t>(samples[i]);
      bytes[2 * i] = static_cast<uint8_t>(value & 0xff);
      bytes[2 * i + 1] = static_cast<uint8_t>(value >> 8);
    }
    writePcm(fd, bytes);
  }
}

std::span<const int16_t> int16Samples(const audio::PcmBuffer& buffer) {
  const int16_t* samples = buffer.int16ChannelData();
  if (buffer.frameLength() == 0 || samples == nullptr) return {};
  return {samples, buffer.frameLength()};
}

}  // namespace pavrel::system_audio
