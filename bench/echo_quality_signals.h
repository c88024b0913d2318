#pragma once

// Offline echo paths for the echo-cancellation quality benchmark: speech-like signals, room
// responses and the echo a microphone would record, all from seeds.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pavrel::bench {

using Signal = std::vector<float>;

// Talk spurts of a synthetic voice: voiced syllables (a glottal pulse train with a wandering
// pitch around `pitch` Hz through three vowel formants), unvoiced bursts, pauses between
// words and phrases. About -26 dBFS while talking.
Signal speechLike(unsigned seed, int rate, double seconds, double pitch);

// A room's response: the direct path (1 at 0), a few early reflections within 20 ms, and an
// exponentially decaying, slightly low-passed diffuse tail reaching -60 dB at `rt60`; the
// tail holds `reverberantDb` of energy against the direct path.
Signal roomResponse(unsigned seed, int rate, double rt60, double reverberantDb);

// What the microphone hears of `far` played through `room`: delayed by `delay` samples and,
// with `ppm` not 0, sampled by a microphone clock that runs `ppm` parts per million slower
// than the player's (so the delay shrinks for ppm > 0). Scaled by `gain`.
Signal echoOf(const Signal& far, const Signal& room, int64_t delay, double ppm, double gain);

// a + b, sample by sample (the shorter one padded with silence).
Signal mix(const Signal& a, const Signal& b);
// White noise at `rms` (full scale 1).
Signal noise(unsigned seed, size_t length, double rms);
// `signal` with everything outside [from, to) seconds silenced.
Signal gated(const Signal& signal, int rate, double from, double to);

std::vector<int16_t> toPcm(const Signal& signal);

}  // namespace pavrel::bench
