#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/audio_format.h"
#include "audio/pcm_buffer.h"
#include "error.h"

namespace pavrel::system_audio {

// Signed 16-bit mono samples at the output sample rate.
using PcmChunk = std::vector<int16_t>;

constexpr double kDefaultOutputSampleRate = 16000;
// From telephone quality to the highest rate sound hardware offers.
constexpr double kMinOutputSampleRate = 8000;
constexpr double kMaxOutputSampleRate = 192000;

// PAVREL_SYSTEM_AUDIO_SAMPLE_RATE read as a whole number, else 16000. Read anew on every call.
double outputSampleRate();

// Success when outputSampleRate() is one the converters and the echo canceller can work at in
// real time: from 8000 to 192000 Hz. Otherwise an error whose description names the variable
// and its value.
Status checkOutputSampleRate();

// 16-bit signed, mono, interleaved, at outputSampleRate(). Needs a usable rate.
audio::AudioFormat outputFormat();

// Writes the bytes to `fd` as completely as the descriptor allows; see io::writeFully for
// what a failure drops, and io::writeToHost for a host that closed the pipe.
void writePcm(int fd, std::span<const uint8_t> bytes);

// Writes one chunk as little-endian samples in one call; an empty chunk writes nothing.
void writePcm16(int fd, std::span<const int16_t> samples);

// The first channel's samples of a 16-bit buffer, where they are (valid as long as the buffer
// is); empty for other formats or no frames.
std::span<const int16_t> int16Samples(const audio::PcmBuffer& buffer);

}  // namespace pavrel::system_audio
