#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

namespace pavrel::system_audio {

// Far and near come from one clock, each chunk with its place on it. The stages after this
// pair them by counting samples, which pairs them by time as long as both sides are whole from
// one start; this keeps them so. A side that starts later than the other, or falls more than
// `lagLimit` behind it (a microphone that is away), is given silence for the time it missed, so
// the other side never waits long for it; its samples that then come for time already given
// are dropped. Places that differ from the count by up to `tolerance` (a resampler's rounding)
// are taken as continuous.
class TimelineJoin {
 public:
  enum Side : uint8_t { kFar = 0, kNear = 1 };
  using Emit = std::function<void(Side side, std::span<const int16_t> samples)>;

  TimelineJoin(int64_t tolerance, int64_t lagLimit, Emit emit);

  // `samples` begin at `position` (samples at the output rate since the clock began).
  void add(Side side, std::span<const int16_t> samples, int64_t position);

 private:
  void emitSilence(Side side, int64_t count);

  const int64_t tolerance_;
  const int64_t lagLimit_;
  const Emit emit_;
  std::mutex mutex_;  // far and near may come from different threads
  std::array<std::optional<int64_t>, 2> end_;
};

}  // namespace pavrel::system_audio
