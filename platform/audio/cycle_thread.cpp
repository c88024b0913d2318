#include "audio/cycle_thread.h"

#include <pthread.h>

#include "audio/system_mix.h"
#include "sched/realtime.h"

namespace pavrel::audio {

CycleThread::CycleThread(std::chrono::nanoseconds period, const std::string& name,
                         std::function<void(Clock::time_point)> cycle)
    : cycle_(std::move(cycle)), thread_([this, period] { run(period); }) {
  // Thread names are limited to 15 bytes.
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

CycleThread::~CycleThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CycleThread::run(std::chrono::nanoseconds period) {
  // Best effort: without it the clock keeps time all the same, by catching up.
  (void)sched::promoteCurrentThreadToRealtime();
  CycleClock clock(period);
  clock.start(CycleClock::Clock::now());
  std::unique_lock lock(mutex_);
  for (;;) {
    const Clock::time_point wakeAt = clock.nextDue();
    const bool sleeps = Clock::now() < wakeAt;
    wake_.wait_until(lock, wakeAt, [this] { return stopping_.load(); });
    if (stopping_) return;
    const Clock::time_point now = Clock::now();
    // Asleep past its time by more than a period: held up itself, and the cycles it missed
    // count from now. Cycles overdue only because earlier ones took long keep their own times,
    // so waiting in one never lets the clock fall further behind.
    const Clock::time_point heldUpUntil =
        sleeps && now - wakeAt > period ? now : Clock::time_point::min();
    const uint64_t first = clock.delivered() + 1;
    const uint64_t due = clock.take(now);
    lock.unlock();
    for (uint64_t n = first; n < first + due && !stopping_; ++n) {
      cycle_(std::max(clock.dueTime(n), heldUpUntil));
    }
    lock.lock();
  }
}

}  // namespace pavrel::audio
