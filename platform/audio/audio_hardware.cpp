/*
 * Makes tap descriptions and translates the stream format a device reports into one the converter
 * takes. Each description gets a random UUID as text, so two made for the same processes still
 * differ. The translation depends on its argument alone and gives nothing for a format it cannot
 * map.
 */
#include "audio/audio_hardware.h"

#include <sys/random.h>

#include <array>
#include <cstdio>
#include <random>

namespace pavrel::audio {

namespace {

std::string randomUuid() {
  std::array<uint8_t, 16> bytes{};
  // A short read counts as failure too: all 16 bytes are then drawn again from the other source.
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<uint8_t>(device());
  }
  // The masks keep the random low bits: 0xFF becomes 0x4F here and 0xBF below.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace

TapDescription TapDescription::stereoGlobalTapButExcludeProcesses(std::vector<int> excluded) {
  TapDescription description;
  description.excludedProcesses = std::move(excluded);
  description.uuid = randomUuid();
  return description;
}

std::optional<AudioFormat> formatFromStreamDescription(const StreamDescription& d) {
  if (d.formatID != kAudioFormatLinearPCM) return std::nullopt;
  CommonFormat common;
  // Float is tested first, so it wins at 32 bits if both type flags are set.
  if ((d.formatFlags & kAudioFormatFlagIsFloat) && d.bitsPerChannel == 32) {
    common = CommonFormat::Float32;
  } else if ((d.formatFlags & kAudioFormatFlagIsSignedInteger) && d.bitsPerChannel == 16) {
    common = CommonFormat::Int16;
  } else if ((d.formatFlags & kAudioFormatFlagIsSignedInteger) && d.bitsPerChannel == 32) {
    common = CommonFormat::Int32;
  } else {
    return std::nullopt;
  }
  const bool interleaved = !(d.formatFlags & kAudioFormatFlagIsNonInterleaved);
  return makeAudioFormat(common, d.sampleRate, d.channelsPerFrame, interleaved);
}

}  // namespace pavrel::audio
