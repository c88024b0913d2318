/*
 * Numbers each cycle its thread reports and passes it to the listeners, all under one mutex.
 */
#include "audio/output_clock.h"

#include "audio/cycle_thread.h"

namespace pavrel::audio {

OutputClock::OutputClock()
    : thread_(std::make_unique<CycleThread>(kCycle, "pavrel-clock",
                                            [this](Clock::time_point due) { tick(due); })) {}

OutputClock::~OutputClock() {
  thread_.reset();
}

OutputClock::Token OutputClock::addListener(Listener listener) {
  std::lock_guard lock(mutex_);
  // Tokens only grow and the map iterates by key, which gives the calling order.
  const Token token = next_++;
  listeners_.emplace(token, std::move(listener));
  return token;
}

void OutputClock::removeListener(Token token) {
  std::lock_guard lock(mutex_);
  // The lock waits out a running tick, so the listener has returned by now.
  listeners_.erase(token);
}

void OutputClock::tick(Clock::time_point due) {
  std::lock_guard lock(mutex_);
  const Cycle cycle{index_++, due};
  // Before the listeners, so they run with the stalls already on this cycle.
  stalls_->cycleFellDue();
  for (auto& [token, listener] : listeners_) listener(cycle);
}

}  // namespace pavrel::audio
