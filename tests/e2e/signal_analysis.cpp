/*
 * Makes 16-bit test signals and measures what became of them after playback. The generators
 * produce tones, bursts and band-limited noise, and the meters give levels, a tone's purity and
 * its frequency. For a recording with an unknown delay, findLag gives the offset from reference to
 * output, fitAlignedCopy models the output as a filtered copy of the reference at that offset, and
 * residual returns what the model leaves over. The functions share no state; the fit carries the
 * lag, gains and scaling from one step to the next.
 */
#include "signal_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>

namespace pavrel::e2e {

namespace {

// An amplitude of 1.0 and a level of 0 dB both stand for this sample value.
constexpr double kFullScale = 32767.0;

// Limits before converting, so that 40000 becomes 32767 instead of wrapping to a negative sample.
int16_t toSample(double value) {
  return static_cast<int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0)));
}

// Silence has no finite logarithm, so -200 stands in for it; a ratio of 0.5 gives about -6.02.
double toDb(double ratio) {
  return ratio > 0 ? 20.0 * std::log10(ratio) : -200.0;
}

// Solves a small dense system in place (Gaussian elimination with partial pivoting).
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    for (size_t row = col + 1; row < n; ++row) {
      // Taking the largest entry left in the column keeps the factors at most 1 in size, which
      // limits the growth of rounding errors.
      if (std::abs(a[row][col]) > std::abs(a[pivot][col])) pivot = row;
    }
    std::swap(a[col], a[pivot]);
    std::swap(b[col], b[pivot]);
    // No remaining row can supply this unknown, as happens when a fit is made against a silent
    // reference.
    if (a[col][col] == 0.0) throw std::runtime_error("singular least-squares system");
    for (size_t row = col + 1; row < n; ++row) {
      const double factor = a[row][col] / a[col][col];
      for (size_t k = col; k < n; ++k) a[row][k] -= factor * a[col][k];
      b[row] -= factor * b[col];
    }
  }
  std::vector<double> x(n);
  // Back substitution from the last unknown up; the test before the decrement lets the unsigned
  // index reach 0 and stop.
  for (size_t row = n; row-- > 0;) {
    double sum = b[row];
    for (size_t k = row + 1; k < n; ++k) sum -= a[row][k] * x[k];
    x[row] = sum / a[row][row];
  }
  return x;
}

}  // namespace

// Little-endian pairs, low byte first; an odd byte at the end is ignored.
Samples samplesFromBytes(std::string_view bytes) {
  Samples samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Without the cast through an unsigned byte, a low byte of 0x80 or more could be sign-extended
    // and overwrite the high half.
    const auto low = static_cast<uint8_t>(bytes[2 * i]);
    const auto high = static_cast<uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
  }
  return samples;
}

std::string bytesFromSamples(SampleView samples) {
  std::string bytes(samples.size() * 2, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    // Going through the unsigned type gives the two's complement bits: -2 is 0xfffe, stored as fe
    // ff.
    const auto value = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<char>(value & 0xff);
    bytes[2 * i + 1] = static_cast<char>(value >> 8);
  }
  return bytes;
}

Samples sine(double frequency, int rate, double seconds, double amplitude) {
  Samples out(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = toSample(amplitude * kFullScale *
                      std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return out;
}

Samples bursts(double frequency, int rate, double seconds, double amplitude, double period) {
  // The whole tone is made first and then cut, so each burst resumes at the phase the tone would
  // have reached without the silence.
  Samples out = sine(frequency, rate, seconds, amplitude);
  // Samples in each on or off stretch; it is a divisor below, so period * rate must be at least 1.
  const auto length = static_cast<size_t>(period * rate);
  // 5 ms ramps: a hard switch would splash energy over every frequency.
  const auto ramp = static_cast<size_t>(0.005 * rate);
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t cycle = i / length;
    const size_t within = i % length;
    if (cycle % 2 == 1) {
      out[i] = 0;
      continue;
    }
    // Distance to the nearer end of the burst, 0 at its first and last sample. At 48000 Hz the
    // ramp is 240 samples, so a sample 120 from either end is halved.
    const size_t edge = std::min(within, length - 1 - within);
    if (edge < ramp) {
      out[i] = toSample(out[i] * static_cast<double>(edge) / static_cast<double>(ramp));
    }
  }
  return out;
}

Samples bandNoise(int rate, double seconds, double rmsAmplitude, double low, double high,
                  double gapLow, double gapHigh, unsigned seed) {
  // White Gaussian noise through a windowed-sinc filter passing low..gapLow and
  // gapHigh..high. Noise, unlike a sum of a few tones, resembles no shifted copy of itself,
  // so a cross-correlation has one clear peak.
  constexpr int kTaps = 511;
  // Impulse response of an ideal low-pass filter, as a fraction of the sample rate; k == 0 takes
  // the limit, where the formula would divide 0 by 0.
  const auto lowPass = [&](double cutoff, int k) {
    const double fc = cutoff / rate;
    return k == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * k) / (std::numbers::pi * k);
  };
  std::vector<double> filter(kTaps);
  for (int i = 0; i < kTaps; ++i) {
    // Centred: k runs from -255 to 255, which makes the filter symmetric.
    const int k = i - kTaps / 2;
    // A Blackman window, which tapers the cut-off response and so lowers the leakage outside the
    // passed bands.
    const double window = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * i / (kTaps - 1)) +
                          0.08 * std::cos(4 * std::numbers::pi * i / (kTaps - 1));
    // The difference of two low-pass filters passes the band between their cutoffs; adding two
    // such differences leaves the gap out.
    filter[i] =
        window * (lowPass(gapLow, k) - lowPass(low, k) + lowPass(high, k) - lowPass(gapHigh, k));
  }
  std::mt19937 random(seed);
  std::normal_distribution<double> normal;
  const auto count = static_cast<size_t>(seconds * rate);
  // The extra kTaps values give the last output sample a full filter length of input.
  std::vector<double> white(count + kTaps);
  for (double& x : white) x = normal(random);
  std::vector<double> shaped(count);
  double power = 0;
  for (size_t n = 0; n < count; ++n) {
    double sum = 0;
    for (int i = 0; i < kTaps; ++i) sum += filter[i] * white[n + static_cast<size_t>(i)];
    shaped[n] = sum;
    power += sum * sum;
  }
  // Scaling by the power actually measured gives the requested RMS whatever the filter removed;
  // only peaks beyond the sample range are clipped afterwards.
  const double scale = rmsAmplitude * kFullScale / std::sqrt(power / static_cast<double>(count));
  Samples out(count);
  for (size_t n = 0; n < count; ++n) out[n] = toSample(scale * shaped[n]);
  return out;
}

Samples delayed(const Samples& signal, int rate, double leading) {
  Samples out(static_cast<size_t>(leading * rate), 0);
  out.insert(out.end(), signal.begin(), signal.end());
  return out;
}

// Measured against a full-scale constant, so a full-scale sine reads about -3.01.
double rmsDbfs(SampleView samples) {
  if (samples.empty()) return -200.0;
  double sum = 0;
  for (const int16_t s : samples) sum += static_cast<double>(s) * s;
  return toDb(std::sqrt(sum / static_cast<double>(samples.size())) / kFullScale);
}

double peakDbfs(SampleView samples) {
  int peak = 0;
  // Kept as int because the magnitude of -32768 does not fit a 16-bit sample.
  for (const int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return toDb(peak / kFullScale);
}

namespace {

// Goertzel's algorithm: the strength of one frequency, which need not fall on a whole DFT bin,
// from a two-value recursion. It divides by the sample count, so the caller sorts out empty input
// first.
double goertzelDbfs(SampleView samples, double frequency, int rate) {
  const double w = 2 * std::numbers::pi * frequency / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0;
  double s2 = 0;
  for (const int16_t x : samples) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // |X| = N * a / 2 for a sine of amplitude a; its RMS is a / sqrt(2).
  const double amplitude =
      2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
  return toDb(amplitude / std::sqrt(2.0) / kFullScale);
}

}  // namespace

double toneDbfs(SampleView samples, double frequency, int rate, double maxRatio) {
  if (samples.empty()) return -200.0;
  double best = goertzelDbfs(samples, frequency, rate);
  if (maxRatio <= 0) return best;
  // Frequencies a tenth of the span's resolution apart: a tone between two of them reads at
  // most 0.02 dB low.
  const double span = static_cast<double>(samples.size()) / rate;
  const double step = 0.1 / span;
  // Tries both sides of the nominal frequency and keeps the strongest reading. One second of
  // samples gives steps of 0.1 Hz; at 1000 Hz a maxRatio of 0.001 searches about 1 Hz either way.
  for (double offset = step; offset <= frequency * maxRatio; offset += step) {
    best = std::max({best, goertzelDbfs(samples, frequency + offset, rate),
                     goertzelDbfs(samples, frequency - offset, rate)});
  }
  return best;
}

namespace {

// Least squares for x[n] ~ a sin(wn) + b cos(wn) + c over `part`: the power of what remains
// against the fitted tone's (infinite when no tone fits).
double toneResidualRatio(SampleView part, double w) {
  // Builds the 3x3 normal equations. Sine and cosine together allow any phase, and the constant
  // absorbs a DC offset, which then counts neither as tone nor as remainder.
  std::vector<std::vector<double>> normal(3, std::vector<double>(3, 0.0));
  std::vector<double> right(3, 0.0);
  for (size_t n = 0; n < part.size(); ++n) {
    const double basis[3] = {std::sin(w * static_cast<double>(n)),
                             std::cos(w * static_cast<double>(n)), 1.0};
    for (int i = 0; i < 3; ++i) {
      right[i] += basis[i] * part[n];
      for (int j = 0; j < 3; ++j) normal[i][j] += basis[i] * basis[j];
    }
  }
  const auto coefficients = solve(normal, right);
  double tone = 0;
  double rest = 0;
  for (size_t n = 0; n < part.size(); ++n) {
    const double fitted = coefficients[0] * std::sin(w * static_cast<double>(n)) +
                          coefficients[1] * std::cos(w * static_cast<double>(n));
    const double error = part[n] - fitted - coefficients[2];
    tone += fitted * fitted;
    rest += error * error;
  }
  if (tone <= 0) return std::numeric_limits<double>::infinity();
  // The floor keeps the ratio above 0 for a perfect fit, so its logarithm stays finite.
  return std::max(rest, 1e-9) / tone;
}

// The smallest ratio for a frequency within `maxRatio` of `w`: a grid over the range, then a
// ternary search next to its best point (the residual is smooth and has one minimum there, the
// range being far narrower than a window's resolution).
double bestToneResidualRatio(SampleView part, double w, double maxRatio) {
  double best = toneResidualRatio(part, w);
  if (maxRatio <= 0) return best;
  constexpr int kSteps = 8;
  // 17 grid points in all: a maxRatio of 0.0008 is walked in steps of 0.0001 from -0.0008 to
  // 0.0008.
  const double step = maxRatio / kSteps;
  double at = 0;
  for (int k = -kSteps; k <= kSteps; ++k) {
    const double ratio = toneResidualRatio(part, w * (1 + k * step));
    if (ratio < best) {
      best = ratio;
      at = k * step;
    }
  }
  double low = at - step;
  double high = at + step;
  // Each round drops a third of the interval, so 30 rounds shrink it to about 5 millionths of its
  // width.
  for (int i = 0; i < 30; ++i) {
    const double a = low + (high - low) / 3;
    const double b = high - (high - low) / 3;
    if (toneResidualRatio(part, w * (1 + a)) < toneResidualRatio(part, w * (1 + b))) {
      high = b;
    } else {
      low = a;
    }
  }
  return std::min(best, toneResidualRatio(part, w * (1 + (low + high) / 2)));
}

}  // namespace

// Every window is fitted with its own phase, amplitude and frequency, so a slow drift costs little
// while a click or gap raises the window that holds it. The worst window decides; a signal shorter
// than one window gives -200.
double worstToneResidualDb(SampleView samples, double frequency, int rate, size_t window,
                           double maxRatio) {
  double worst = -200.0;
  const double w = 2 * std::numbers::pi * frequency / rate;
  // Windows overlap by half, so that a break at the edge of one lies inside the next.
  for (size_t start = 0; start + window <= samples.size();
       start += std::max<size_t>(1, window / 2)) {
    const double ratio = bestToneResidualRatio(samples.subspan(start, window), w, maxRatio);
    // No tone at all in a window counts as a remainder as strong as the tone, 0 dB.
    if (!std::isfinite(ratio)) return 0.0;
    // The ratio is one of powers, hence 10 and not 20: 0.001 gives -30 dB.
    worst = std::max(worst, 10 * std::log10(ratio));
  }
  return worst;
}

double zeroCrossingFrequency(SampleView samples, int rate) {
  double first = -1;
  double last = -1;
  long crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      // A straight line between the two samples places the crossing: from -100 to 300 it lies a
      // quarter of a sample after the first.
      const double where = static_cast<double>(i - 1) +
                           static_cast<double>(-samples[i - 1]) / (samples[i] - samples[i - 1]);
      if (first < 0) {
        first = where;
      } else {
        // Counts the periods between crossings, so the first one only marks the start. Ten periods
        // over 480 samples at 48000 Hz give 1000 Hz; fewer than two crossings give 0.
        ++crossings;
      }
      last = where;
    }
  }
  if (crossings == 0) return 0;
  return static_cast<double>(crossings) * rate / (last - first);
}

// Both times are limited to the signal and the end is never before the begin, so odd ranges give a
// short or empty view. The view points into `samples`, which must outlive it.
SampleView seconds(const Samples& samples, int rate, double from, double to) {
  const auto clampIndex = [&](double at) {
    return std::min(samples.size(), static_cast<size_t>(std::max(0.0, at * rate)));
  };
  const size_t begin = clampIndex(from);
  const size_t end = std::max(begin, clampIndex(to));
  return SampleView(samples).subspan(begin, end - begin);
}

// A lag L pairs output[L + n] with reference[n], so a positive result means that the output comes
// later. Lags from minLag to maxLag are all tried.
long findLag(SampleView output, SampleView reference, size_t refFrom, size_t length, long minLag,
             long maxLag) {
  const size_t refTo = std::min(reference.size(), refFrom + length);
  std::vector<double> correlation;
  for (long lag = minLag; lag <= maxLag; ++lag) {
    double sum = 0;
    for (size_t n = refFrom; n < refTo; ++n) {
      const long at = lag + static_cast<long>(n);
      // Output beyond its ends counts as silence, so lags that only partly overlap can still be
      // compared.
      if (at < 0 || at >= static_cast<long>(output.size())) continue;
      sum += static_cast<double>(output[static_cast<size_t>(at)]) * reference[n];
    }
    correlation.push_back(sum);
  }
  if (correlation.empty()) return minLag;
  const double highest = *std::max_element(correlation.begin(), correlation.end());
  for (size_t i = 0; i < correlation.size(); ++i) {
    const bool peak = (i == 0 || correlation[i] >= correlation[i - 1]) &&
                      (i + 1 == correlation.size() || correlation[i] >= correlation[i + 1]);
    // Takes the earliest strong peak, not the highest: with peaks of 60 at lag 100 and 100 at lag
    // 300 the answer is 100, the first arrival.
    if (peak && correlation[i] >= 0.5 * highest) return minLag + static_cast<long>(i);
  }
  // Reached when even the highest correlation is negative, since half of it is then greater than
  // it.
  return minLag;
}

namespace {

// The regressors of output sample `n`: the reference around it, then the same scaled by where n
// lies in the span fitted.
void regressors(SampleView reference, const AlignedFit& fit, size_t n, std::vector<double>& row) {
  const size_t width = row.size() / 2;
  const long taps = static_cast<long>(width / 2);
  // Runs from about -1 to 1 over the fitted span, which keeps both halves of the row similar in
  // size.
  const double position = (static_cast<double>(n) - fit.center) / fit.halfSpan;
  for (size_t k = 0; k < width; ++k) {
    // The middle column is reference[n] itself. With 2 taps the five columns run from reference[n
    // + 2] down to reference[n - 2], so the fit can model small shifts and filtering on either
    // side of the lag.
    const long index = static_cast<long>(n) - (static_cast<long>(k) - taps);
    row[k] = index >= 0 && index < static_cast<long>(reference.size())
                 ? reference[static_cast<size_t>(index)]
                 : 0.0;
    // The gain on this half adds a linear change over the span, so a slowly drifting delay or
    // level can be followed.
    row[width + k] = row[k] * position;
  }
}

}  // namespace

AlignedFit fitAlignedCopy(SampleView output, SampleView reference, long lag, size_t from, size_t to,
                          int taps) {
  // The span's centre and half length are stored with the fit, as residual needs the same scaling:
  // 1000 to 3000 gives 2000 and 1000. The minimum of 1 avoids a division by 0 for an empty span.
  AlignedFit fit{lag,
                 {},
                 (static_cast<double>(from) + static_cast<double>(to)) / 2,
                 std::max(1.0, (static_cast<double>(to) - static_cast<double>(from)) / 2)};
  // A constant gain and a slope for each of the 2 * taps + 1 columns: 2 taps make 10 unknowns.
  const size_t width = 2 * static_cast<size_t>(2 * taps + 1);
  std::vector<std::vector<double>> normal(width, std::vector<double>(width, 0.0));
  std::vector<double> right(width, 0.0);
  std::vector<double> row(width);
  for (size_t n = from; n < to; ++n) {
    const long at = lag + static_cast<long>(n);
    if (at < 0 || at >= static_cast<long>(output.size())) continue;
    regressors(reference, fit, n, row);
    const double y = output[static_cast<size_t>(at)];
    for (size_t i = 0; i < width; ++i) {
      right[i] += row[i] * y;
      for (size_t j = 0; j < width; ++j) normal[i][j] += row[i] * row[j];
    }
  }
  // Throws when the equations are singular, for instance when no output sample falls in the span.
  fit.gains = solve(normal, right);
  return fit;
}

// Predicts each output sample with the gains and scaling of the fit and returns the differences.
// Outside the span that was fitted, the slopes are extrapolated.
Samples residual(SampleView output, SampleView reference, const AlignedFit& fit, size_t from,
                 size_t to) {
  Samples out;
  std::vector<double> row(fit.gains.size());
  for (size_t n = from; n < to; ++n) {
    const long at = fit.lag + static_cast<long>(n);
    // Positions outside the output are left out, so the result can be shorter than to - from and
    // its index is not always n - from.
    if (at < 0 || at >= static_cast<long>(output.size())) continue;
    regressors(reference, fit, n, row);
    double predicted = 0;
    for (size_t k = 0; k < row.size(); ++k) predicted += fit.gains[k] * row[k];
    out.push_back(toSample(output[static_cast<size_t>(at)] - predicted));
  }
  return out;
}

}  // namespace pavrel::e2e
