#include "audio/input_drifts.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pavrel::audio {

namespace {

// Two measures closer than this many of their combined errors, plus a floor, are one clock as far
// as can be told. The floor covers what the error leaves out: a server's jitter is not white, and
// two measures of one clock have been seen a few ppm apart with errors of a fraction of that. Two
// clocks closer than the floor, read at one ratio, leave the difference to each input's pull
// back into its band: at 5 ppm, 18 ms an hour, well within it.
constexpr double kErrors = 3;
constexpr double kFloorPpm = 5;

bool oneClock(const DriftMeasure& a, const DriftMeasure& b) {
  return std::abs(a.ppm - b.ppm) <= kErrors * std::hypot(a.errorPpm, b.errorPpm) + kFloorPpm;
}

struct Line {
  double slope;
  double error;  // the slope's standard error
};

// Least squares over x = 0 .. n - 1.
Line fitLine(std::span<const double> y) {
  const auto n = static_cast<double>(y.size());
  const double meanX = (n - 1) / 2;
  double meanY = 0;
  for (const double value : y) meanY += value;
  meanY /= n;
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    const double dx = static_cast<double>(i) - meanX;
    const double dy = y[i] - meanY;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  const double slope = sxy / sxx;
  const double residual = n > 2 ? std::max(0.0, syy - slope * sxy) / (n - 2) : 0;
  return {slope, std::sqrt(residual / sxx)};
}

}  // namespace

bool usable(const DriftMeasure& measure) {
  return measure.errorPpm <= kUsableErrorPpm;
}

DriftMeasure measureDrift(std::span<const double> delays, double framesPerPeriod) {
  if (delays.size() < 3) return {0, INFINITY};
  const double toPpm = 1e6 / framesPerPeriod;
  const Line whole = fitLine(delays);
  double error = whole.error;
  if (delays.size() >= 6) {
    const size_t half = delays.size() / 2;
    const Line first = fitLine(delays.first(half));
    const Line second = fitLine(delays.last(half));
    error = std::max(error, std::abs(first.slope - second.slope) / 2);
  }
  return {whole.slope * toPpm, error * toPpm};
}

void shareDrifts(std::span<const DriftMeasure> measures, std::span<double> drifts) {
  // The most precise usable measure not yet placed leads a clock, and every other one not yet
  // placed that agrees with it reads at its drift; then the next. NaN: not placed (yet).
  std::fill(drifts.begin(), drifts.end(), std::numeric_limits<double>::quiet_NaN());
  for (;;) {
    size_t leader = measures.size();
    for (size_t i = 0; i < measures.size(); ++i) {
      if (std::isnan(drifts[i]) && usable(measures[i]) &&
          (leader == measures.size() || measures[i].errorPpm < measures[leader].errorPpm)) {
        leader = i;
      }
    }
    if (leader == measures.size()) return;
    for (size_t i = 0; i < measures.size(); ++i) {
      if (std::isnan(drifts[i]) && oneClock(measures[leader], measures[i])) {
        drifts[i] = measures[leader].ppm;
      }
    }
  }
}

InputDrifts::Id InputDrifts::add() {
  std::lock_guard lock(mutex_);
  entries_.push_back({next_, std::nullopt, std::nullopt});
  measures_.reserve(2 * entries_.size());
  drifts_.reserve(2 * entries_.size());
  share();
  return next_++;
}

void InputDrifts::remove(Id id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
  share();
}

void InputDrifts::publish(Id id, DriftMeasure measure) {
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.id != id) continue;
    entry.latest = measure;
    if (usable(measure)) entry.lastUsable = measure;
  }
  share();
}

double InputDrifts::readingPpm(Id id, double own) {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.id == id) return std::isnan(entry.reading) ? own : entry.reading;
  }
  return own;
}

void InputDrifts::share() {
  // Every last usable measure, then the latest of each input whose latest is not usable: never
  // a leader, it follows one it agrees with, if any.
  measures_.clear();
  for (const Entry& entry : entries_) {
    if (entry.lastUsable) measures_.push_back(*entry.lastUsable);
  }
  const size_t usableCount = measures_.size();
  for (const Entry& entry : entries_) {
    if (entry.latest && !usable(*entry.latest)) measures_.push_back(*entry.latest);
  }
  drifts_.resize(measures_.size());
  shareDrifts(measures_, drifts_);
  // The best known clock of the process, on which most inputs run (a stream whose delivery
  // wanders can take minutes to measure), and no worse a guess than none for one that does not.
  const auto best = std::min_element(
      measures_.begin(), measures_.begin() + static_cast<std::ptrdiff_t>(usableCount),
      [](const DriftMeasure& a, const DriftMeasure& b) { return a.errorPpm < b.errorPpm; });
  const double bestKnown = usableCount > 0 ? best->ppm : std::numeric_limits<double>::quiet_NaN();
  size_t usableSlot = 0, followerSlot = usableCount;
  for (Entry& entry : entries_) {
    const size_t ownSlot = entry.lastUsable ? usableSlot++ : SIZE_MAX;
    double reading = std::numeric_limits<double>::quiet_NaN();
    if (entry.latest && !usable(*entry.latest)) {
      reading = drifts_[followerSlot++];
    } else if (entry.latest) {
      reading = drifts_[ownSlot];
    }
    // Not placed: its own last usable drift if it has one. One not measured yet follows the best
    // known clock; one whose measure rules that clock out (beyond three of its errors) does not:
    // it may well be the one input on a clock of its own (a headset's microphone measured before
    // the speakers), and read at another's drift it would move by the difference until its pull
    // caught it, where read at none it moves only by its own.
    entry.reading = entry.latest ? reading : bestKnown;
  }
}

}  // namespace pavrel::audio
