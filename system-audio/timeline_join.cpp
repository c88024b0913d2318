/*
 * Keeps two sample streams on one timeline, filling gaps with silence and dropping late samples.
 * Each add first brings its own side into place, then pads the other side if that lags too far.
 * The callback runs with the lock held, so it must not call add on the same object.
 */
#include "timeline_join.h"

#include <algorithm>

namespace pavrel::system_audio {

namespace {

constexpr std::array<int16_t, 1024> kSilence{};

}  // namespace

TimelineJoin::TimelineJoin(int64_t tolerance, int64_t lagLimit, Emit emit)
    : tolerance_(tolerance), lagLimit_(lagLimit), emit_(std::move(emit)) {}

void TimelineJoin::add(Side side, std::span<const int16_t> samples, int64_t position) {
  std::lock_guard lock(mutex_);
  // The first chunk of either side starts the timeline for both.
  if (!end_[kFar]) end_[kFar] = end_[kNear] = position;
  int64_t& end = *end_[side];
  const int64_t gap = position - end;
  if (gap > tolerance_) {
    emitSilence(side, gap);
    end += gap;
  } else if (gap < -tolerance_) {
    const auto late = static_cast<size_t>(std::min<int64_t>(-gap, samples.size()));
    samples = samples.subspan(late);
  }
  if (!samples.empty()) emit_(side, samples);
  end += static_cast<int64_t>(samples.size());

  const Side other = side == kFar ? kNear : kFar;
  int64_t& otherEnd = *end_[other];
  if (end - otherEnd > lagLimit_) {
    // With a limit of 800 and ends at 960 and 0, 160 zeros go out, which leaves the other side
    // exactly 800 behind.
    const int64_t missed = end - lagLimit_ - otherEnd;
    emitSilence(other, missed);
    otherEnd += missed;
  }
}

void TimelineJoin::emitSilence(Side side, int64_t count) {
  while (count > 0) {
    const auto size = static_cast<size_t>(std::min<int64_t>(count, kSilence.size()));
    emit_(side, {kSilence.data(), size});
    count -= static_cast<int64_t>(size);
  }
}

}  // namespace pavrel::system_audio
