#pragma once

#include <optional>
#include <string>
#include <vector>

#include "signal_analysis.h"

namespace pavrel::e2e {

// Where each burst of a tone at `frequency` starts in `samples` (mono at `rate`), in samples
// with a fraction, in order: where the tone's envelope, taken over a 4 ms window, first reaches
// half the burst's level (less half the window, by which the envelope lags). The window's nulls
// fall 250 Hz apart, so a tone a multiple of 250 Hz away is not heard at all. A burst reaches
// `minAmplitude` (a fraction of full scale) and stays above half its level for half of
// `burstSeconds` at least: the click of another sound's onset does not count, nor a burst
// already going where the samples begin.
std::vector<double> burstOnsets(SampleView samples, double frequency, int rate, double burstSeconds,
                                double minAmplitude);

// How one capture kept time at one burst. Bursts are made at known instants on the system
// sound and on the microphone at once; the output's sample count should run with wall time on
// both sides, and keep the two together.
struct BurstTiming {
  double seconds = 0;                       // the burst's instant, from the first burst's
  std::optional<double> systemErrorMs;      // output time less wall time, since the first burst
  std::optional<double> microphoneErrorMs;  // the same on the microphone's side
  std::optional<double> offsetMs;           // microphone onset less system onset
};

// Lines up the onsets found for each side (at `rate`; empty for a side the output does not
// hold) with the instants (seconds, the first 0). A side's first onset is taken for the first
// burst (the capture ran before it), and every next one is looked for where the last one found
// places it, within a third of the bursts' spacing; a burst not found has no values.
std::vector<BurstTiming> timeBursts(const std::vector<double>& instants,
                                    const std::vector<double>& systemOnsets,
                                    const std::vector<double>& microphoneOnsets, int rate);

// One column of the timings over the bursts that have it.
struct TimingSummary {
  size_t count = 0;
  double first = 0;
  double last = 0;
  double range = 0;           // largest less smallest
  double worst = 0;           // the value farthest from zero
  double slopePerMinute = 0;  // least squares against the instants
};
TimingSummary summarize(const std::vector<BurstTiming>& timings,
                        std::optional<double> BurstTiming::*column);

// The timings as a table, a line per burst: for failure messages and the benchmark.
std::string describe(const std::vector<BurstTiming>& timings);

}  // namespace pavrel::e2e
