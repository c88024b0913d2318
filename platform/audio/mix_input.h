#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct SpeexResamplerState_;

namespace pavrel::audio {

// How a MixInput holds its buffer; every figure is in frames of the mix's rate.
struct MixInputSettings {
  uint32_t channels = 2;
  uint32_t cycleFrames = 480;  // what the mix takes from each input per cycle
  // Least the buffer should hold right after a cycle: the margin against a late delivery.
  uint32_t targetFrames = 240;
  // A backlog beyond target + this is dropped at once, so that latency stays bounded.
  uint32_t excessFrames = 1440;
  uint32_t capacityFrames = 48000;  // most it keeps; the oldest frames give way to newer ones
  uint32_t controlCycles = 50;      // cycles between two corrections of the ratio
};

// One stream of audio on its way into the system mix. It is filled at the pace of its own
// device's clock and read at the pace of the mix's clock, and the two drift apart (two sound
// cards differ by ~100 ppm). So it is read through a resampler whose ratio is nudged by a few
// hundred ppm at most, from the lowest fill seen over the last control period, which keeps the
// buffer near its target for ever without an audible step.
//
// An input that runs dry contributes silence and waits until it holds a cycle plus its target
// again before it plays (priming), so a stream that pauses comes back without crackle. Not
// thread-safe: its owner serialises every call.
class MixInput {
 public:
  explicit MixInput(const MixInputSettings& settings);
  ~MixInput();
  MixInput(const MixInput&) = delete;
  MixInput& operator=(const MixInput&) = delete;

  // Appends interleaved frames (a trailing partial frame is ignored).
  void push(std::span<const float> interleaved);
  // Adds one cycle of this input (cycleFrames × channels samples) onto `mix`; returns how many
  // of its frames carried audio of this input rather than silence.
  uint32_t addCycleTo(std::span<float> mix);

  // Plays out what it holds without waiting to prime, then is finished(); reopen() undoes it.
  void close() { closing_ = true; }
  void reopen() { closing_ = false; }
  bool finished() const { return closing_ && ranDry_; }

  size_t bufferedFrames() const { return (buffer_.size() - start_) / settings_.channels; }
  bool priming() const { return priming_; }
  // Input frames read per mix frame, minus one, in parts per million.
  int32_t correctionPpm() const { return correctionPpm_; }

 private:
  struct ResamplerDeleter {
    void operator()(SpeexResamplerState_* state) const;
  };

  void drop(size_t frames);
  void observeLevel();
  void setCorrection(int32_t ppm);

  const MixInputSettings settings_;
  std::unique_ptr<SpeexResamplerState_, ResamplerDeleter> resampler_;
  std::vector<float> buffer_;  // interleaved; live from start_ on
  size_t start_ = 0;
  std::vector<float> cycle_;  // one cycle of resampled output, reused
  bool priming_ = true;
  bool closing_ = false;
  bool ranDry_ = false;
  int32_t correctionPpm_ = 0;
  uint32_t cyclesObserved_ = 0;
  size_t lowestLevel_ = SIZE_MAX;
};

}  // namespace pavrel::audio
