#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pavrel::audio {

// A thread of its own that calls `cycle` once per period of the steady clock, for as long as
// it lives, with the time that cycle fell due. A cycle that falls due while the previous one
// still runs is called right after it, so the number of calls always catches up with the time
// elapsed. When the thread itself was held up (it woke more than a period after its time: the
// process was stopped, the machine stalled), the cycles it missed count as due when it woke:
// what they are waiting for was held up alike.
class CycleThread {
 public:
  using Clock = std::chrono::steady_clock;

  CycleThread(std::chrono::nanoseconds period, const std::string& name,
              std::function<void(Clock::time_point due)> cycle);
  // Returns once the thread has ended: `cycle` is not called again.
  ~CycleThread();
  CycleThread(const CycleThread&) = delete;
  CycleThread& operator=(const CycleThread&) = delete;

 private:
  void run(std::chrono::nanoseconds period);

  std::function<void(Clock::time_point)> cycle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace pavrel::audio
