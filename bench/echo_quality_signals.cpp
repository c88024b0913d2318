/*
 * Builds the benchmark's test audio from seeds, so that each canceller gets the same input on
 * every run. Speech-like syllables come from pulses or noise sent through resonators, and a room
 * response is a direct path plus a decaying noise tail. The echo is made by resampling the far
 * signal for clock drift, convolving it with the room by FFT, then delaying and scaling it.
 * Signals stay in floating point, nominally within ±1, while they are mixed and gated, and toPcm
 * turns them into 16-bit samples last.
 */
#include "echo_quality_signals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>

#include "echo_delay_fft.h"

namespace pavrel::bench {

namespace {

constexpr double kPi = std::numbers::pi;

// A two-pole resonator at `frequency` with `bandwidth`, unity gain at its peak (roughly).
struct Resonator {
  // y1 and y2 are the last two outputs; tune leaves them alone, so a resonator goes on ringing
  // smoothly from one syllable to the next.
  double a1 = 0, a2 = 0, gain = 1, y1 = 0, y2 = 0;
  void tune(double frequency, double bandwidth, int rate) {
    // The pole radius stays below 1 for a positive bandwidth, which keeps the filter stable. A
    // bandwidth of 60 Hz at 16000 Hz gives r of about 0.988 and a gain of about 0.012.
    const double r = std::exp(-kPi * bandwidth / rate);
    a1 = 2 * r * std::cos(2 * kPi * frequency / rate);
    a2 = -r * r;
    gain = 1 - r;
  }
  double run(double x) {
    const double y = gain * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// One row per vowel: the three resonance frequencies in Hz that speechLike tunes its formants to.
constexpr std::array<std::array<double, 3>, 6> kVowels = {{
    {730, 1090, 2440},
    {270, 2290, 3010},
    {530, 1840, 2480},
    {570, 840, 2410},
    {300, 870, 2240},
    {660, 1720, 2410},
}};

}  // namespace

// All random choices draw from one generator in a fixed order, so adding, removing or moving a
// draw changes the whole signal that follows it. Pauses are left at exactly zero, which the level
// measurement at the end relies on.
Signal speechLike(unsigned seed, int rate, double seconds, double pitch) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  const auto length = static_cast<size_t>(seconds * rate);
  Signal out(length, 0.0f);
  std::array<Resonator, 3> formants;
  Resonator fricative;
  size_t at = 0;
  double phase = 0;
  int syllablesLeftInPhrase = 0;
  while (at < length) {
    if (syllablesLeftInPhrase <= 0) {
      // A pause lasts 0.15 to 0.75 s and is followed by 4 to 15 syllables. The continue checks the
      // length again, as the pause may have run past the end.
      at += static_cast<size_t>((0.15 + 0.6 * uniform(rng)) * rate);  // between phrases
      syllablesLeftInPhrase = 4 + static_cast<int>(uniform(rng) * 12);
      continue;
    }
    --syllablesLeftInPhrase;
    const bool voiced = uniform(rng) < 0.8;
    const auto span = static_cast<size_t>(
        (voiced ? 0.09 + 0.18 * uniform(rng) : 0.04 + 0.08 * uniform(rng)) * rate);
    const auto& vowel = kVowels[static_cast<size_t>(uniform(rng) * kVowels.size())];
    for (size_t f = 0; f < 3; ++f) formants[f].tune(vowel[f], 60.0 + 40.0 * static_cast<double>(f), rate);
    fricative.tune(3000 + 2000 * uniform(rng), 1500, rate);
    const double level = 0.5 + 0.5 * uniform(rng);
    const double f0 = pitch * (0.8 + 0.4 * uniform(rng));
    const double glide = (uniform(rng) - 0.5) * 0.3;
    for (size_t i = 0; i < span && at + i < length; ++i) {
      const double t = static_cast<double>(i) / static_cast<double>(span);
      // The half sine starts at zero and falls back towards it, so syllables begin and end without
      // clicks.
      const double envelope = std::sin(kPi * t) * level;
      double x;
      if (voiced) {
        // phase counts pitch cycles. At 120 Hz and 16000 Hz it grows by 0.0075 a sample, one pulse
        // about every 133 samples. Taking off 1 rather than resetting to zero keeps the remainder,
        // so the average pitch is not rounded to whole samples.
        phase += f0 * (1 + glide * t) / rate;
        const double pulse = phase >= 1 ? 1.0 : 0.0;
        if (phase >= 1) phase -= 1;
        x = pulse * 6 + 0.05 * gauss(rng);
        double y = 0;
        for (size_t f = 0; f < 3; ++f) y += formants[f].run(x) / static_cast<double>(f + 1);
        out[at + i] = static_cast<float>(envelope * y * 0.6);
      } else {
        out[at + i] = static_cast<float>(envelope * fricative.run(gauss(rng)) * 0.4);
      }
    }
    at += span + static_cast<size_t>((0.02 + 0.06 * uniform(rng)) * rate);
  }
  // Normalise to -26 dBFS over the talking parts.
  double sum = 0;
  size_t active = 0;
  for (float s : out) {
    if (s != 0) {
      sum += static_cast<double>(s) * s;
      ++active;
    }
  }
  // A signal without a single nonzero sample keeps scale 1, which avoids dividing by zero.
  const double scale = active ? 0.05 / std::sqrt(sum / static_cast<double>(active)) : 1.0;
  for (float& s : out) s = static_cast<float>(s * scale);
  return out;
}

// The tail is low-passed noise whose amplitude falls to a thousandth, -60 dB, at rt60. rt60 must
// be at least 20 ms, because the six reflections below land anywhere up to that point.
Signal roomResponse(unsigned seed, int rate, double rt60, double reverberantDb) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  const auto length = static_cast<size_t>(rt60 * rate);
  Signal h(length, 0.0f);
  const auto start = static_cast<size_t>(0.003 * rate);
  double lowpassed = 0, tailEnergy = 0;
  std::vector<double> tail(length, 0.0);
  for (size_t i = start; i < length; ++i) {
    const double t = static_cast<double>(i) / rate;
    lowpassed = 0.6 * lowpassed + 0.4 * gauss(rng);
    tail[i] = lowpassed * std::pow(10.0, -3.0 * t / rt60);
  }
  for (int r = 0; r < 6; ++r) {
    const auto at = static_cast<size_t>((0.002 + 0.018 * uniform(rng)) * rate);
    tail[at] += (uniform(rng) < 0.5 ? -1 : 1) * (0.2 + 0.3 * uniform(rng));
  }
  for (double v : tail) tailEnergy += v * v;
  // Scales the whole tail to the wanted energy relative to the direct path's 1: at -3 dB it sums
  // to about 0.5. The direct path is written after the scaling so that it stays exactly 1.
  const double scale = std::sqrt(std::pow(10.0, reverberantDb / 10) / tailEnergy);
  for (size_t i = 0; i < length; ++i) h[i] = static_cast<float>(tail[i] * scale);
  h[0] = 1.0f;
  return h;
}

Signal echoOf(const Signal& far, const Signal& room, int64_t delay, double ppm, double gain) {
  // The microphone's clock: sample n is taken at player time n * (1 + ppm 1e-6), read from
  // the played signal by windowed-sinc interpolation.
  Signal played(far.size(), 0.0f);
  // At 100 ppm the reading position is 48 samples ahead after 480000 samples, which is 30 s at
  // 16000 Hz.
  const double ratio = 1 + ppm * 1e-6;
  constexpr int kHalf = 16;
  for (size_t n = 0; n < far.size(); ++n) {
    const double t = static_cast<double>(n) * ratio;
    const auto whole = static_cast<int64_t>(std::floor(t));
    const double fraction = t - static_cast<double>(whole);
    if (ppm == 0) {
      played[n] = far[n];
      continue;
    }
    double sum = 0;
    // Uses the 32 samples around t. x stays within ±16, where the Blackman window reaches zero, so
    // the cut-off sinc has no step at its ends; neighbours outside the signal count as silence.
    for (int k = -kHalf + 1; k <= kHalf; ++k) {
      const int64_t m = whole + k;
      if (m < 0 || m >= static_cast<int64_t>(far.size())) continue;
      const double x = k - fraction;
      const double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(kPi * x) / (kPi * x);
      const double window =
          0.42 + 0.5 * std::cos(kPi * x / kHalf) + 0.08 * std::cos(2 * kPi * x / kHalf);
      sum += far[static_cast<size_t>(m)] * sinc * window;
    }
    played[n] = static_cast<float>(sum);
  }
  // Overlap-add convolution with the room.
  size_t n = 2;
  while (n < 2 * room.size()) n *= 2;
  // A block of hop samples convolved with the room is exactly n long, so nothing wraps around in
  // the FFT. A room of 4800 samples gives n = 16384 and hop = 11585.
  const size_t hop = n - room.size() + 1;
  system_audio::Fft fft(n);
  std::vector<float> hr(n, 0.0f), hi(n, 0.0f);
  std::copy(room.begin(), room.end(), hr.begin());
  fft.forward(hr.data(), hi.data());
  Signal out(far.size(), 0.0f);
  std::vector<float> xr(n), xi(n);
  for (size_t from = 0; from < played.size(); from += hop) {
    std::fill(xr.begin(), xr.end(), 0.0f);
    std::fill(xi.begin(), xi.end(), 0.0f);
    const size_t count = std::min(hop, played.size() - from);
    std::copy_n(played.begin() + static_cast<std::ptrdiff_t>(from), count, xr.begin());
    fft.forward(xr.data(), xi.data());
    for (size_t k = 0; k < n; ++k) {
      // Complex product of the two spectra; both parts are computed before either is stored, since
      // im still needs the old xr[k].
      const float re = xr[k] * hr[k] - xi[k] * hi[k];
      const float im = xr[k] * hi[k] + xi[k] * hr[k];
      xr[k] = re;
      xi[k] = im;
    }
    fft.inverse(xr.data(), xi.data());
    for (size_t k = 0; k < n; ++k) {
      // delay must not be negative. Adding, not assigning, lets each block's reverberation overlap
      // the next block, and what falls past the end of the far signal is dropped.
      const size_t to = from + k + static_cast<size_t>(delay);
      if (to >= out.size()) break;
      out[to] += static_cast<float>(xr[k] / static_cast<double>(n) * gain);
    }
  }
  return out;
}

Signal mix(const Signal& a, const Signal& b) {
  Signal out(std::max(a.size(), b.size()), 0.0f);
  for (size_t i = 0; i < a.size(); ++i) out[i] += a[i];
  for (size_t i = 0; i < b.size(); ++i) out[i] += b[i];
  return out;
}

Signal noise(unsigned seed, size_t length, double rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0, rms);
  Signal out(length);
  for (float& s : out) s = static_cast<float>(gauss(rng));
  return out;
}

// Keeps the signal's length and timing and silences all but [from, to) seconds. Bounds past the
// end are cut to it; from must not exceed to.
Signal gated(const Signal& signal, int rate, double from, double to) {
  Signal out(signal.size(), 0.0f);
  const auto begin = std::min(signal.size(), static_cast<size_t>(from * rate));
  const auto end = std::min(signal.size(), static_cast<size_t>(to * rate));
  std::copy(signal.begin() + static_cast<std::ptrdiff_t>(begin),
            signal.begin() + static_cast<std::ptrdiff_t>(end),
            out.begin() + static_cast<std::ptrdiff_t>(begin));
  return out;
}

std::vector<int16_t> toPcm(const Signal& signal) {
  std::vector<int16_t> out(signal.size());
  for (size_t i = 0; i < signal.size(); ++i) {
    // Clamping comes before the narrowing cast, so a peak of 1.5 becomes 32767 instead of wrapping
    // round to a negative sample.
    out[i] = static_cast<int16_t>(std::clamp(std::lround(signal[i] * 32767.0), -32768L, 32767L));
  }
  return out;
}

}  // namespace pavrel::bench
