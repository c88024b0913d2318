/*
 * Keeps, under one mutex, the cycle each input last ran dry in and the cycle it began to play
 * from. ranDry() and setPlaying() stamp these from a shared cycle count, and stalledTogether()
 * compares one input's stamps with the others'.
 */
#include "audio/input_stalls.h"

#include <algorithm>

namespace pavrel::audio {

InputStalls::Id InputStalls::add() {
  std::lock_guard lock(mutex_);
  entries_.push_back({.id = next_, .playing = false, .playingFrom = 0, .dryAt = std::nullopt});
  return next_++;
}

void InputStalls::remove(Id id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
}

void InputStalls::cycleFellDue() {
  std::lock_guard lock(mutex_);
  ++cycle_;
}

// Call with mutex_ held, and drop the pointer before releasing it: add() and remove() may move the
// entries.
InputStalls::Entry* InputStalls::find(Id id) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [id](const Entry& entry) { return entry.id == id; });
  return found == entries_.end() ? nullptr : &*found;
}

void InputStalls::ranDry(Id id) {
  std::lock_guard lock(mutex_);
  if (Entry* entry = find(id)) {
    entry->playing = false;
    entry->dryAt = cycle_;
  }
}

void InputStalls::setPlaying(Id id, bool playing) {
  std::lock_guard lock(mutex_);
  Entry* entry = find(id);
  // A repeated call must not move playingFrom forward, or an input playing throughout would look
  // newly begun.
  if (!entry || entry->playing == playing) return;
  entry->playing = playing;
  entry->playingFrom = cycle_;
}

bool InputStalls::stalledTogether(Id id) {
  std::lock_guard lock(mutex_);
  const Entry* self = find(id);
  if (!self || !self->dryAt) return false;
  const uint64_t dryAt = *self->dryAt;
  int together = 0;
  for (const Entry& other : entries_) {
    if (other.id == id) continue;
    const uint64_t apart = other.dryAt
                               ? std::max(*other.dryAt, dryAt) - std::min(*other.dryAt, dryAt)
                               : kTogetherCycles + 1;
    // With this input dry at 100, another dry at 93 counts; one dry at 40 and playing since 60
    // rules a stall out.
    if (apart <= kTogetherCycles) {
      ++together;
    } else if (other.playing && other.playingFrom <= dryAt) {
      // It played on through: this input's own player paused.
      return false;
    }
    // Others were paused already, or began since: they say nothing.
  }
  return together > 0;
}

}  // namespace pavrel::audio
