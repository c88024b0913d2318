#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pavrel::system_audio {

// Judges a second echo filter started on a new reference shift against the filter in use:
// both clean the same near frames, and the one that leaves less behind cancels more echo.
// Each average is over the last half second of sound, evenly: a filter that has just learnt the
// echo shows it half a second later, where a decaying average would still carry its loud first
// frames for seconds. Frames with nothing on the microphone but its hiss say nothing either way.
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

  // Mean squares of one frame with sound.
  struct Levels {
    double near = 0, first = 0, trial = 0;
  };

  const int64_t holdFrames_;
  const int64_t longestFrames_;
  int64_t frames_ = 0;
  int64_t judged_ = 0;  // frames with sound since the trial started
  int64_t aheadFor_ = 0;
  bool firstWorthKeeping_ = false;
  // The last frames with sound, a ring that wraps at its size (allocated once), and their means.
  std::vector<Levels> recent_;
  size_t next_ = 0;
  size_t heard_ = 0;  // frames in the ring
  Levels mean_;
};

}  // namespace pavrel::system_audio
