#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/wakeup.h"

namespace pavrel::dispatch {

// A labelled FIFO of work items run one at a time, in submit order, on one worker thread of
// its own. Everything a stage does on its buffers goes through its queue, so the buffers need
// no lock of their own.
//
// Destruction (or shutdown()) lets the running item finish, drops the items not yet started
// and joins the worker; the owner calls shutdown() first thing in its destructor, so no item
// runs against half-destroyed state.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Appends a work item and returns at once. Safe from any thread, audio threads included:
  // the only wait is the short critical section that links the item in. Ignored after
  // shutdown(). Items that capture no more than two pointers are stored without allocation,
  // and the item storage only grows when more items wait than ever before.
  void async(std::function<void()> work);

  // Runs `work` on the queue after everything submitted before it and waits for it to finish.
  // Must not be called from the queue's own thread.
  void sync(const std::function<void()>& work);

  // True on the queue's worker thread.
  bool isCurrent() const;

  void shutdown();

 private:
  void run();

  const std::string label_;
  std::mutex mutex_;  // held only to link an item in or out
  Wakeup wakeup_;     // the worker sleeps here; a post costs a system call only if it does
  // A ring of waiting items: `count_` of them from `head_`, wrapping around.
  std::vector<std::function<void()>> items_ = std::vector<std::function<void()>>(16);
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  std::thread worker_;
};

}  // namespace pavrel::dispatch
