#include "audio/system_mix.h"

#include <algorithm>

namespace pavrel::audio {

void SystemMix::addInput(uint64_t id) {
  auto& input = inputs_[id];
  if (input) {
    input->reopen();
  } else {
    input = std::make_unique<MixInput>(settings_, drifts_, stalls_);
  }
}

void SystemMix::removeInput(uint64_t id) {
  if (const auto found = inputs_.find(id); found != inputs_.end()) found->second->close();
}

void SystemMix::push(uint64_t id, std::span<const float> interleaved, double framesSinceCycle) {
  if (const auto found = inputs_.find(id); found != inputs_.end()) {
    found->second->push(interleaved, framesSinceCycle);
  }
}

void SystemMix::render(std::span<float> cycle) {
  std::fill(cycle.begin(), cycle.end(), 0.0f);
  for (auto it = inputs_.begin(); it != inputs_.end();) {
    it->second->addCycleTo(cycle);
    // Read before the erase below, so that an input's last cycle still counts.
    stepsBack_ += it->second->steppedBack();
    it = it->second->finished() ? inputs_.erase(it) : std::next(it);
  }
  // Clamped after the whole sum, so that opposite samples can cancel first: 0.75 + 0.5 - 0.5 stays
  // 0.75.
  for (float& sample : cycle) sample = std::clamp(sample, -1.0f, 1.0f);
}

bool SystemMix::anyInputLate() const {
  return std::any_of(inputs_.begin(), inputs_.end(),
                     [](const auto& entry) { return entry.second->late(); });
}

void SystemMix::cycleFellDue(bool clockBehind) {
  for (auto& [id, input] : inputs_) input->cycleFellDue(clockBehind);
}

const MixInput* SystemMix::input(uint64_t id) const {
  const auto found = inputs_.find(id);
  return found == inputs_.end() ? nullptr : found->second.get();
}

uint64_t CycleClock::take(Clock::time_point now) {
  // A negative quotient would wrap to a huge count.
  if (now < start_) return 0;
  // Rounds down: 57 ms at a 10 ms period makes 5 due; with 3 delivered, 2 are fresh.
  const auto due = static_cast<uint64_t>((now - start_) / period_);
  const uint64_t fresh = due > delivered_ ? due - delivered_ : 0;
  delivered_ += fresh;
  return fresh;
}

}  // namespace pavrel::audio
