#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "audio/mix_input.h"

namespace pavrel::audio {

// Everything the computer plays as one stream: any number of inputs (one per application
// stream), each drift-corrected (MixInput), summed into cycles of a fixed size and
// held to [-1, 1]. An input that has nothing adds nothing, so a cycle with no input at all is
// silence: the mix delivers time, not only sound. Not thread-safe: its owner serialises it.
class SystemMix {
 public:
  // `drifts`, `stalls`: where its inputs publish their drift measures and when they ran dry
  // (MixInput).
  explicit SystemMix(const MixInputSettings& settings,
                     std::shared_ptr<InputDrifts> drifts = nullptr,
                     std::shared_ptr<InputStalls> stalls = nullptr)
      : settings_(settings), drifts_(std::move(drifts)), stalls_(std::move(stalls)) {}

  const MixInputSettings& settings() const { return settings_; }
  size_t cycleSamples() const { return size_t{settings_.cycleFrames} * settings_.channels; }

  // A new input starts by priming; an input being closed is taken back as it is.
  void addInput(uint64_t id);
  // The input still plays what it holds, then goes.
  void removeInput(uint64_t id);
  // Unknown inputs are ignored: their stream went away while the data was on its way.
  // `framesSinceCycle` as for MixInput::push.
  void push(uint64_t id, std::span<const float> interleaved, double framesSinceCycle = 0);
  // Writes the next cycle (cycleSamples() samples) into `cycle`.
  void render(std::span<float> cycle);
  // Whether an input that plays could not fill the next cycle yet (MixInput::late()).
  bool anyInputLate() const;
  // MixInput::cycleFellDue() for every input: the clock woke for the next cycle.
  void cycleFellDue(bool clockBehind);

  size_t inputCount() const { return inputs_.size(); }
  // Inputs that stepped back since the mix began (MixInput::steppedBack()).
  uint64_t stepsBack() const { return stepsBack_; }
  const MixInput* input(uint64_t id) const;

 private:
  const MixInputSettings settings_;
  const std::shared_ptr<InputDrifts> drifts_;
  const std::shared_ptr<InputStalls> stalls_;
  std::map<uint64_t, std::unique_ptr<MixInput>> inputs_;
  uint64_t stepsBack_ = 0;
};

// Counts the cycles that have fallen due since start: one per period of a steady clock, so
// that cycles delivered equal time elapsed, however late the caller wakes up.
class CycleClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CycleClock(std::chrono::nanoseconds period) : period_(period) {}

  void start(Clock::time_point now) {
    start_ = now;
    delivered_ = 0;
  }
  // Cycles due by `now` and not taken yet; they count as taken.
  uint64_t take(Clock::time_point now);
  // When the next cycle falls due.
  Clock::time_point nextDue() const { return dueTime(delivered_ + 1); }
  // When cycle `n` (counted from 1) falls due.
  Clock::time_point dueTime(uint64_t n) const { return start_ + period_ * n; }
  uint64_t delivered() const { return delivered_; }

 private:
  std::chrono::nanoseconds period_;
  Clock::time_point start_{};
  uint64_t delivered_ = 0;
};

}  // namespace pavrel::audio
