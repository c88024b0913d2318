#include "dispatch/serial_queue.h"

#include <pthread.h>

#include <cassert>
#include <future>
#include <memory>

namespace pavrel::dispatch {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  worker_ = std::thread([this] { run(); });
  // Linux limits thread names to 15 characters; the tail of the label is the telling part.
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(worker_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
  shutdown();
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (count_ == items_.size()) {
      std::vector<std::function<void()>> larger(items_.size() * 2);
      for (size_t i = 0; i < count_; ++i)
        larger[i] = std::move(items_[(head_ + i) % items_.size()]);
      items_ = std::move(larger);
      head_ = 0;
    }
    items_[(head_ + count_) % items_.size()] = std::move(work);
    ++count_;
  }
  wakeup_.notify();
}

void SerialQueue::sync(const std::function<void()>& work) {
  assert(!isCurrent() && "sync() on the queue's own thread would deadlock");
  // The promise lives in the item: if shutdown() drops the item, the promise goes with it and
  // the wait below ends instead of hanging.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  async([&work, done = std::move(done)] {
    work();
    done->set_value();
  });
  finished.wait();
}

bool SerialQueue::isCurrent() const {
  return std::this_thread::get_id() == worker_.get_id();
}

void SerialQueue::shutdown() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (; count_ > 0; --count_, head_ = (head_ + 1) % items_.size()) items_[head_] = nullptr;
  }
  wakeup_.notify();
  // An owner must not be destroyed by one of its own work items: the worker cannot join itself.
  assert(!isCurrent());
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::run() {
  for (;;) {
    const uint32_t seen = wakeup_.prepare();
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (count_ > 0) {
        work = std::move(items_[head_]);
        items_[head_] = nullptr;
        head_ = (head_ + 1) % items_.size();
        --count_;
      }
    }
    if (work) {
      work();
    } else {
      wakeup_.wait(seen);
    }
  }
}

}  // namespace pavrel::dispatch
