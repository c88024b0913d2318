#pragma once

#include <cstdint>
#include <span>

namespace pavrel::system_audio {

// Judges a second echo filter started on a new reference shift against the filter in use:
// both clean the same near frames, and the one that leaves less behind cancels more echo.
// Each average is over about half a second of sound; frames with nothing on the microphone
// but its hiss say nothing either way.
//
// The trial takes over once what it leaves has stayed kAheadDb below what the first filter
// leaves, and kWorthKeepingDb below the microphone's signal, for kHoldSeconds of sound (the
// first may falter for a moment while it still adapts). A shift that comes from a confirmed
// measurement (`confirmed`) may also take over without that: at once when the filter in use
// removed less than kWorthKeepingDb before the trial (nothing to keep), and once the trial does
// as well within kAsGoodDb for kHoldSeconds, still kWorthKeepingDb below the microphone's signal
// (its shift is where the echo was measured, and leaves the filter's whole tail for the room);
// after kLongestSeconds, as well within kAsGoodDb at that moment is enough. A shift tried on a
// hunch has only its cancelling to show that far and near are related. Otherwise the trial ends
// after kLongestSeconds.
//
// Not thread-safe: the canceller's queue calls it.
class FilterTrial {
 public:
  enum class Verdict { Undecided, Adopt, End };
  static constexpr double kWorthKeepingDb = 3.0;
  static constexpr double kAheadDb = 2.0;
  static constexpr double kHoldSeconds = 0.5;
  static constexpr double kLongestSeconds = 5.0;
  static constexpr double kAsGoodDb = 0.5;

  FilterTrial(int64_t sampleRate, int64_t frame);

  // A frame as the filter in use cleaned it while no trial runs.
  void observe(std::span<const int16_t> near, std::span<const int16_t> first);
  Verdict start(bool confirmed);
  // One frame as the filter in use (`first`) and the trial's filter (`trial`) cleaned it.
  // `confirmed` may change during a trial: a hunch that a measurement confirms.
  Verdict judge(std::span<const int16_t> near, std::span<const int16_t> first,
                std::span<const int16_t> trial, bool confirmed);

 private:
  // Takes in one frame of sound; false for a quiet one.
  bool average(std::span<const int16_t> near, std::span<const int16_t> first,
               std::span<const int16_t> trial);

  const double smoothing_;  // weight of the newest frame
  const int64_t holdFrames_;
  const int64_t longestFrames_;
  int64_t frames_ = 0;
  int64_t judged_ = 0;  // frames with sound since the trial started
  int64_t aheadFor_ = 0;
  bool firstWorthKeeping_ = false;
  double near_ = 0, first_ = 0, trial_ = 0;  // mean squares, smoothed
  bool heard_ = false;                       // the averages hold something
};

}  // namespace pavrel::system_audio
