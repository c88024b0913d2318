#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "running_program.h"
#include "signal_analysis.h"

namespace pavrel::e2e {

// Limits for what must happen but may be slow on a loaded machine (two cores, tests in
// parallel). They only bound a wait: a test that passes does not take them.
inline constexpr milliseconds kStartLimit{15000};
inline constexpr milliseconds kLineLimit{10000};
// The most the system mix's drift rule changes the rate it reads a stream at: a tone it
// captures may be that much off in pitch, without any break.
inline constexpr double kMixMaxCorrection = 0.002;

// How far the tool's output lags behind its place in time, in ms, over the reads between
// `from` and `to`: the least, over those reads, of when the read returned less the time the
// bytes read so far stand for (counted from `start`). A read may come late, never early, so the
// least is the output's own lag. If the output keeps time, it stays the same for as long as
// the tool runs; time the output lost at some moment shows as a lag that much larger after it.
inline std::optional<double> leastOutputLagMs(const std::vector<RunningProgram::Arrival>& arrivals,
                                              Clock::time_point start, Clock::time_point from,
                                              Clock::time_point to, int rate) {
  std::optional<double> least;
  for (const auto& arrival : arrivals) {
    if (arrival.time < from || arrival.time >= to) continue;
    const double read = std::chrono::duration<double, std::milli>(arrival.time - start).count();
    const double lag = read - 1000.0 * static_cast<double>(arrival.size / 2) / rate;
    least = least ? std::min(*least, lag) : lag;
  }
  return least;
}

inline size_t bytesFor(double seconds, int rate) {
  return static_cast<size_t>(seconds * rate) * 2;
}

// The program's output from byte `from` on (taken at a sample boundary) as samples.
inline Samples outputSamples(const RunningProgram& program, size_t from) {
  const std::string out = program.output();
  from = std::min(from & ~size_t{1}, out.size());
  return samplesFromBytes(std::string_view(out).substr(from));
}

// Waits until the output from byte `from` holds a sound (a sample above a tenth of full scale)
// and `seconds` more after its start, and returns the output from that start. Whatever came
// before (silence while the player started) does not count.
inline Samples waitForSound(RunningProgram& program, size_t from, int rate, double seconds,
                            milliseconds timeout) {
  const auto loudFrom = [](const Samples& samples) {
    return std::find_if(samples.begin(), samples.end(),
                        [](int16_t s) { return s > 3276 || s < -3276; });
  };
  const auto enough = [&](std::string_view out) {
    const Samples samples = samplesFromBytes(out.substr(std::min(from & ~size_t{1}, out.size())));
    return samples.end() - loudFrom(samples) >= static_cast<long>(seconds * rate);
  };
  if (!program.waitForOutput(enough, timeout)) return {};
  const Samples samples = outputSamples(program, from);
  return Samples(loudFrom(samples), samples.end());
}

inline long countLines(const std::vector<std::string>& lines, const std::string& exact) {
  return std::count(lines.begin(), lines.end(), exact);
}

struct ProgressLine {
  long chunk;
  long samples;
};

// The chunk progress lines of `label` ("tap", "mic", "mixed"), in the order written.
inline std::vector<ProgressLine> progressLines(const std::vector<std::string>& lines,
                                               const std::string& label) {
  const std::string prefix = "PAVREL_DEBUG: " + label + " wrote pcm chunk #";
  std::vector<ProgressLine> result;
  for (const auto& line : lines) {
    if (!line.starts_with(prefix)) continue;
    long chunk = -1;
    long samples = -1;
    char tail = 0;
    if (std::sscanf(line.c_str() + prefix.size(), "%ld samples=%ld%c", &chunk, &samples, &tail) ==
        2) {
      result.push_back({chunk, samples});
    } else {
      result.push_back({-1, -1});  // malformed: shows up in the comparison
    }
  }
  return result;
}

// The `q` quantile of `values` (-200 dB for none).
inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return -200.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
}

// Mixed output at `rate` in 250 ms blocks of the far signal from `from` to `to` seconds, with
// the prompt copy of the far signal taken away (a short least-squares filter at its own lag,
// found again per block near the last one: on a busy machine a stream may run dry for a moment
// and shift what follows). What remains is the microphone: echo and voice.
inline std::vector<Samples> farRemainders(const Samples& out, const Samples& far, long lag,
                                          double from, double to, int rate) {
  const auto at = [rate](double seconds) { return static_cast<size_t>(seconds * rate); };
  std::vector<Samples> blocks;
  const size_t length = at(0.25);
  const auto drift = static_cast<long>(at(0.15));
  for (size_t start = at(from); start + length <= at(to); start += length) {
    lag = findLag(out, far, start, length, lag - drift, lag + drift);
    const AlignedFit fit = fitAlignedCopy(out, far, lag, start, start + length, 4);
    blocks.push_back(residual(out, far, fit, start, start + length));
  }
  return blocks;
}

}  // namespace pavrel::e2e
