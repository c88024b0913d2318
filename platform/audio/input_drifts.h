#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace pavrel::audio {

// One input's drift against the output clock, as measured, and how far that measure may be off
// (its standard error), both in ppm.
struct DriftMeasure {
  double ppm = 0;
  double errorPpm = 0;
};

// A measure is read at only once its error is at most this: until then the input's pull back
// into its band keeps it in place (a drift read at a ratio that swings by tens of ppm from one
// second to the next moves the input against every other, and with it the echo of the speakers
// in the microphone that a canceller follows).
constexpr double kUsableErrorPpm = 10;
bool usable(const DriftMeasure& measure);

// The drift of an input whose delay (in frames, one per control period of `framesPerPeriod`
// frames of the mix) was `delays`: the slope of a line through them, at least three. Its error
// is the slope's standard error, or half the difference between the slopes of the first and the
// second half where that is larger: a delay that moved otherwise than by drift (a server that
// changed its latency over a second or two, too gradually to be told from drift period by
// period) bends the line, and the halves say so where the residuals alone do not.
DriftMeasure measureDrift(std::span<const double> delays, double framesPerPeriod);

// The drift each measured input is read at, in the order given, or NaN where none is known
// yet. Inputs whose measures cannot be told apart are taken for one device clock and read at one
// ratio, the most precise usable measure's among them. Inputs on one clock are the common case (a
// laptop's speakers and microphone, a headset's two sides, a server's virtual devices), and there
// each measure differs from the truth by its own noise: read at those, the echo of the speakers in
// the microphone would move by a few ppm against the speakers' sound, and an echo canceller can
// follow a path that moves only so well. Read at one ratio, it stands still. `drifts` holds one
// value per measure.
void shareDrifts(std::span<const DriftMeasure> measures, std::span<double> drifts);

// The drift measures of every input read onto one output clock (the system mix's players and the
// microphone, each on its own stream and thread). Thread-safe. What each input reads at is worked
// out when a measure comes or goes (twice a second an input), not on every cycle that asks.
class InputDrifts {
 public:
  using Id = uint64_t;

  Id add();
  void remove(Id id);
  void publish(Id id, DriftMeasure measure);
  // The drift input `id` reads at: shareDrifts() over every input's last usable measure and its
  // own latest; without a usable one of its own or one it agrees with, its own last usable one
  // (`own`), else the best known clock's, else `own`. Allocates nothing: it runs on the clock's
  // cycles.
  double readingPpm(Id id, double own);

 private:
  struct Entry {
    Id id;
    std::optional<DriftMeasure> latest;
    std::optional<DriftMeasure> lastUsable;  // what others may be read at while latest is not
    double reading = 0;                      // NaN: its own last usable drift
  };
  // Works out every entry's reading.
  void share();

  std::mutex mutex_;
  std::vector<Entry> entries_;
  Id next_ = 1;
  // share()'s, as large as entries_ has been.
  std::vector<DriftMeasure> measures_;
  std::vector<double> drifts_;
};

}  // namespace pavrel::audio
