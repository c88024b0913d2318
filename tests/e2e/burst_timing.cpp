/*
 * Measures how well captured audio keeps time, from tone bursts made at known instants. Onsets are
 * read off the tone's envelope as fractional sample positions, then each side's onsets are paired
 * with the instants and turned into errors in milliseconds. The resulting rows can be reduced one
 * column at a time to a few figures, or printed as a table. Instants are in seconds and onsets in
 * samples, so the rate passed along must be that of the samples searched.
 */
#include "burst_timing.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>

namespace pavrel::e2e {

namespace {

// The tone's amplitude (fraction of full scale) over the `window` samples ending at each
// index; zero before the first full window. A running sum of the signal turned down to 0 Hz.
std::vector<float> envelope(SampleView samples, double frequency, int rate, size_t window) {
  std::vector<float> result(samples.size(), 0.0f);
  std::vector<std::complex<double>> recent(window);
  std::complex<double> sum;
  const double w = 2 * std::numbers::pi * frequency / rate;
  for (size_t n = 0; n < samples.size(); ++n) {
    const std::complex<double> turned =
        std::polar(static_cast<double>(samples[n]), -w * static_cast<double>(n));
    // The slot still holds the value from `window` samples ago (zero during the first window), so
    // adding the difference brings in the new sample and takes out the oldest in one step.
    std::complex<double>& slot = recent[n % window];
    sum += turned - slot;
    slot = turned;
    // Recomputed now and then, so that rounding does not pile up over an hour of samples.
    if (n % (window * 4096) == window * 4096 - 1) {
      sum = {};
      for (const auto& value : recent) sum += value;
    }
    if (n + 1 >= window) {
      // A real tone of amplitude A leaves a mean of only A / 2 once turned to 0 Hz, the other half
      // being at twice the frequency; hence the factor 2.
      result[n] = static_cast<float>(2.0 * std::abs(sum) / static_cast<double>(window) / 32767.0);
    }
  }
  return result;
}

// Least-squares slope of y against x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() < 2) return 0;
  const auto n = static_cast<double>(x.size());
  double meanX = 0;
  double meanY = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    meanX += x[i] / n;
    meanY += y[i] / n;
  }
  double covariance = 0;
  double variance = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    covariance += (x[i] - meanX) * (y[i] - meanY);
    variance += (x[i] - meanX) * (x[i] - meanX);
  }
  return variance > 0 ? covariance / variance : 0;
}

// For each instant, the onset that stands for it, following the side from its first onset.
std::vector<std::optional<double>> match(const std::vector<double>& instants,
                                         const std::vector<double>& onsets, int rate) {
  std::vector<std::optional<double>> result(instants.size());
  if (onsets.empty() || instants.empty()) return result;
  double spacing = 1e9;
  for (size_t k = 1; k < instants.size(); ++k) {
    spacing = std::min(spacing, instants[k] - instants[k - 1]);
  }
  // In samples: bursts 4 s apart at 48000 Hz give 64000. The closest pair of instants sets it for
  // all of them.
  const double tolerance = spacing / 3 * rate;
  result[0] = onsets.front();
  size_t last = 0;
  for (size_t k = 1; k < instants.size(); ++k) {
    // Counting from the last burst found keeps slow drift from adding up against the tolerance,
    // and lets a missed burst be stepped over: if burst 3 is missing, burst 4 is sought 8 s after
    // burst 2 at 4 s spacing.
    const double expected = *result[last] + (instants[k] - instants[last]) * rate;
    const auto nearest = std::min_element(onsets.begin(), onsets.end(), [&](double a, double b) {
      return std::abs(a - expected) < std::abs(b - expected);
    });
    if (std::abs(*nearest - expected) < tolerance) {
      result[k] = *nearest;
      last = k;
    }
  }
  return result;
}

}  // namespace

std::vector<double> burstOnsets(SampleView samples, double frequency, int rate, double burstSeconds,
                                double minAmplitude) {
  const auto window = static_cast<size_t>(std::lround(0.004 * rate));
  const std::vector<float> level = envelope(samples, frequency, rate, window);
  const auto length = static_cast<size_t>(burstSeconds * rate);
  std::vector<double> onsets;
  bool armed = true;
  for (size_t n = window; n < level.size();) {
    if (!armed) {
      // One burst, one onset: wait until it has passed.
      armed = level[n] < minAmplitude;
      ++n;
      continue;
    }
    if (level[n] < minAmplitude) {
      ++n;
      continue;
    }
    const size_t end = std::min(level.size(), n + length + window);
    const float half = *std::max_element(level.begin() + static_cast<long>(n),
                                         level.begin() + static_cast<long>(end)) /
                       2;
    // `minAmplitude` may lie above or below half the peak, so the half-level crossing can come
    // before or after n. Going back and then forward ends on the first sample at or above half,
    // with the one before it below half unless m stopped at `window`.
    size_t m = n;
    while (m > window && level[m - 1] >= half) --m;
    while (m < end && level[m] < half) ++m;
    const size_t heldEnd = std::min(level.size(), m + length);
    const auto held = std::count_if(level.begin() + static_cast<long>(m),
                                    level.begin() + static_cast<long>(heldEnd),
                                    [half](float value) { return value >= half; });
    if (m > window && static_cast<size_t>(held) >= length / 2) {
      const double below = level[m - 1];
      const double above = level[m];
      // Straight line between the two samples around the crossing: with m = 1000, levels 0.2 and
      // 0.3 and half 0.25 it gives 999.5, and a window of 192 then puts the onset at 904.5.
      const double crossing = static_cast<double>(m - 1) + (half - below) / (above - below);
      // The envelope of a tone that starts at s reaches half its level at s + window / 2 - 1.
      onsets.push_back(crossing + 1 - static_cast<double>(window) / 2);
    }
    n = end;
    armed = false;
  }
  return onsets;
}

std::vector<BurstTiming> timeBursts(const std::vector<double>& instants,
                                    const std::vector<double>& systemOnsets,
                                    const std::vector<double>& microphoneOnsets, int rate) {
  const auto system = match(instants, systemOnsets, rate);
  const auto microphone = match(instants, microphoneOnsets, rate);
  const auto errorMs = [&](const std::vector<std::optional<double>>& side,
                           size_t k) -> std::optional<double> {
    if (!side[k] || !side[0]) return std::nullopt;
    // Both differences start at the first burst, so a constant delay cancels out: onsets 192480
    // samples apart at 48000 Hz for instants 4 s apart give +10 ms.
    return ((*side[k] - *side[0]) / rate - (instants[k] - instants[0])) * 1000.0;
  };
  std::vector<BurstTiming> timings(instants.size());
  for (size_t k = 0; k < instants.size(); ++k) {
    timings[k].seconds = instants[k] - instants[0];
    timings[k].systemErrorMs = errorMs(system, k);
    timings[k].microphoneErrorMs = errorMs(microphone, k);
    // Unlike the errors, the offset keeps any constant delay between the sides, so both sets of
    // onsets must be counted from the same first sample.
    if (system[k] && microphone[k]) {
      timings[k].offsetMs = (*microphone[k] - *system[k]) / rate * 1000.0;
    }
  }
  return timings;
}

TimingSummary summarize(const std::vector<BurstTiming>& timings,
                        std::optional<double> BurstTiming::*column) {
  std::vector<double> minutes;
  std::vector<double> values;
  for (const auto& timing : timings) {
    if (const auto& value = timing.*column) {
      minutes.push_back(timing.seconds / 60.0);
      values.push_back(*value);
    }
  }
  TimingSummary summary;
  summary.count = values.size();
  // The zeros returned here look like perfect timing; only a count of 0 tells that nothing was
  // measured.
  if (values.empty()) return summary;
  summary.first = values.front();
  summary.last = values.back();
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  summary.range = *high - *low;
  // The sign is kept: values from -7 to 4 give -7, with a range of 11. On a tie the positive one
  // is taken.
  summary.worst = std::abs(*low) > std::abs(*high) ? *low : *high;
  summary.slopePerMinute = slope(minutes, values);
  return summary;
}

std::string describe(const std::vector<BurstTiming>& timings) {
  const auto cell = [](const std::optional<double>& value) {
    char text[32];
    if (value) {
      std::snprintf(text, sizeof text, "%+9.2f", *value);
    } else {
      // As wide as a number, so the columns stay in line where a burst was not found.
      std::snprintf(text, sizeof text, "%9s", "-");
    }
    return std::string(text);
  };
  std::string table = "burst      at s  system ms  micro ms  offset ms\n";
  for (size_t k = 0; k < timings.size(); ++k) {
    char head[32];
    std::snprintf(head, sizeof head, "%5zu %9.2f", k, timings[k].seconds);
    table += std::string(head) + "  " + cell(timings[k].systemErrorMs) + " " +
             cell(timings[k].microphoneErrorMs) + "  " + cell(timings[k].offsetMs) + "\n";
  }
  return table;
}

}  // namespace pavrel::e2e
