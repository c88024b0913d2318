#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace pavrel::dispatch {

// Wakes one consumer thread when producers have work for it, with a system call only when the
// consumer actually sleeps. (std::atomic::wait spins and yields before it sleeps, which costs
// a busy audio process more than the wake-up itself.)
//
//   consumer: for (;;) { auto seen = wakeup.prepare(); take all work; wakeup.wait(seen); }
//   producer: publish work; wakeup.notify();
class Wakeup {
 public:
  uint32_t prepare() const { return generation_.load(std::memory_order_seq_cst); }

  // Returns at once if notify() was called since prepare() returned `seen`, else sleeps until
  // it is (or spuriously; the consumer loops anyway).
  void wait(uint32_t seen) {
    sleeping_.store(true, std::memory_order_seq_cst);
    if (generation_.load(std::memory_order_seq_cst) == seen) {
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&generation_), FUTEX_WAIT_PRIVATE, seen,
              nullptr, nullptr, 0);
    }
    sleeping_.store(false, std::memory_order_relaxed);
  }

  void notify() {
    generation_.fetch_add(1, std::memory_order_seq_cst);
    // Either the consumer sees the new generation before it sleeps, or this sees it sleeping.
    if (sleeping_.load(std::memory_order_seq_cst)) {
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&generation_), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
    }
  }

 private:
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> sleeping_{false};
};

}  // namespace pavrel::dispatch
