#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "audio/input_drifts.h"
#include "audio/input_stalls.h"

namespace pavrel::audio {

class CycleThread;

// The one clock of a capture process. Every 10 ms of the steady clock it calls each listener
// with the cycle that fell due, on a thread of its own, so that everything captured in the
// process (every player's sound, the microphone) lands on one timeline: cycle n covers
// n × 10 ms to (n + 1) × 10 ms after the clock began, whether or not anything listens, and a
// cycle missed while the process was held up is called late rather than left out.
class OutputClock {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kCycle{10};
  static constexpr int kCyclesPerSecond = 100;
  // How long past its time a cycle may wait for a stream that plays but has not delivered enough
  // for it (after a hold-up of the clock itself, past the time it woke: see CycleThread). A
  // stream's fragments come late far more often than it stops: the mainloop thread or the server
  // held up on a busy machine, or this clock catching up after a hold-up of the whole process
  // before the mainloop has read what came meanwhile. Rendering at once would put silence in the
  // middle of its sound, and the late fragments would later be a backlog to skip. Waiting delays
  // the output a little and drops nothing; the cycles then catch up, so samples still equal
  // time. A stream that has really stopped costs this once, then primes.
  static constexpr std::chrono::milliseconds kLateWait{50};

  struct Cycle {
    uint64_t index = 0;     // from 0, when the clock began
    Clock::time_point due;  // when it fell due (later if the clock itself was held up)
  };
  // Whether the clock comes to `cycle` well after its time because it waited for a late input
  // before. Not a cycle the clock missed while it was held up itself: those fall due together,
  // when it woke (`previousDue`, the last cycle's, is as late), and the clock catching up on
  // them is not held back.
  static bool behind(const Cycle& cycle, Clock::time_point previousDue, Clock::time_point now) {
    return cycle.due - previousDue >= kCycle / 2 && now - cycle.due > kCycle / 2;
  }
  using Listener = std::function<void(const Cycle& cycle)>;
  using Token = uint64_t;

  OutputClock();
  ~OutputClock();
  OutputClock(const OutputClock&) = delete;
  OutputClock& operator=(const OutputClock&) = delete;

  // Called from the next cycle on, in the order added.
  Token addListener(Listener listener);
  // Returns once the listener runs no more. Not from a listener, nor while holding a lock a
  // listener takes.
  void removeListener(Token token);

  // Where the inputs read onto this clock publish their drifts, so that inputs on one device
  // clock are read at one ratio (shareDrifts()).
  const std::shared_ptr<InputDrifts>& drifts() const { return drifts_; }
  // Where they say when they run dry, so that each can tell a stall of every stream from a pause
  // of its own. Its cycles are this clock's.
  const std::shared_ptr<InputStalls>& stalls() const { return stalls_; }

  // The first frame of cycle `index` at `rate` frames a second, counted from the clock's start.
  static int64_t sampleTime(uint64_t index, uint32_t rate) {
    return static_cast<int64_t>(index * rate / kCyclesPerSecond);
  }

 private:
  void tick(Clock::time_point due);

  std::mutex mutex_;  // held while listeners run
  std::map<Token, Listener> listeners_;
  Token next_ = 1;
  uint64_t index_ = 0;
  const std::shared_ptr<InputDrifts> drifts_ = std::make_shared<InputDrifts>();
  const std::shared_ptr<InputStalls> stalls_ = std::make_shared<InputStalls>();
  std::unique_ptr<CycleThread> thread_;  // last: stopped before the rest goes
};

}  // namespace pavrel::audio
