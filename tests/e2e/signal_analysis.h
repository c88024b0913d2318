#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pavrel::e2e {

using Samples = std::vector<int16_t>;
using SampleView = std::span<const int16_t>;

// s16le bytes <-> samples (a trailing odd byte is ignored).
Samples samplesFromBytes(std::string_view bytes);
std::string bytesFromSamples(SampleView samples);

// Test signals, mono. Amplitudes are fractions of full scale (1.0 = 32767).
Samples sine(double frequency, int rate, double seconds, double amplitude);
// A tone switched on and off every `period` seconds, starting on: voice-like for an echo
// canceller whose noise suppressor would learn a steady tone as noise and remove it.
Samples bursts(double frequency, int rate, double seconds, double amplitude, double period);
// Noise between `low` and `high` Hz, leaving out `gapLow`..`gapHigh`: a delayed copy does not
// resemble the original (unlike a tone's), and every resampler on the way passes the band
// unchanged.
Samples bandNoise(int rate, double seconds, double rmsAmplitude, double low, double high,
                  double gapLow, double gapHigh, unsigned seed);
// `leading` seconds of silence, then the signal.
Samples delayed(const Samples& signal, int rate, double leading);

// Levels in dB relative to full scale; a full-scale square wave is 0 dBFS, a full-scale sine
// -3 dBFS. Silence gives -200.
double rmsDbfs(SampleView samples);
double peakDbfs(SampleView samples);
// RMS level of the one component at `frequency` (Goertzel over the whole span). With
// `maxRatio`, of the strongest component within that ratio of `frequency`: over a second, a
// tone read 0.1 % fast (0.44 Hz off at 440 Hz) reads 2 dB low at the exact frequency.
double toneDbfs(SampleView samples, double frequency, int rate, double maxRatio = 0.0);
// How far the signal is from a steady tone at `frequency`: in each window, the best-fitting
// sine of that frequency (any amplitude and phase) is taken away, and the level of what remains
// is compared with the tone's. Returns the worst window in dB (lower is cleaner). A dropped or
// repeated stretch of samples breaks the phase and shows up here even when the level and the
// frequency look right. With `maxRatio`, each window's sine may be off `frequency` by up to
// that ratio: a stream read a little faster or slower, without a break, is a steady tone too.
double worstToneResidualDb(SampleView samples, double frequency, int rate, size_t window,
                           double maxRatio = 0.0);
// Frequency from the positive-going zero crossings, interpolated between samples.
double zeroCrossingFrequency(SampleView samples, int rate);
// The span of `samples` from `from` to `to` seconds, clamped to what exists.
SampleView seconds(const Samples& samples, int rate, double from, double to);

// The best fit of `output` by a short filter applied to `reference` starting at `lag`:
// output[lag + n] ~ sum over k in -taps..taps of gain[k] * reference[n - k]. The few taps
// absorb a fractional delay and the resamplers' responses, so that what remains is what is
// not a prompt copy of the reference: an echo, the microphone's voice, noise.
struct AlignedFit {
  long lag = 0;
  // 2 * taps + 1 values, then as many that change those gains linearly over the samples fitted:
  // the gain at sample n is gains[k] + gains[width + k] * (n - center) / halfSpan.
  std::vector<double> gains;
  double center = 0;
  double halfSpan = 1;
};

// The lag within [minLag, maxLag] at which `reference` (from `refFrom`, `length` samples)
// first lines up with `output`: the earliest local peak of the cross-correlation that reaches
// half the highest one, since an echo is a later and weaker copy.
long findLag(SampleView output, SampleView reference, size_t refFrom, size_t length, long minLag,
             long maxLag);
// Least-squares filter over reference samples [from, to), allowed to change linearly over them:
// a sound read onto the output clock from a device whose clock runs off it (a PulseAudio null
// sink runs some 60 ppm fast) is resampled, and its copy slides by a fraction of a sample within
// a quarter of a second, more than a fixed filter can follow.
AlignedFit fitAlignedCopy(SampleView output, SampleView reference, long lag, size_t from, size_t to,
                          int taps);
// output minus the fitted copy, for reference samples [from, to).
Samples residual(SampleView output, SampleView reference, const AlignedFit& fit, size_t from,
                 size_t to);

}  // namespace pavrel::e2e
