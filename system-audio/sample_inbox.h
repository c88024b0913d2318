#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "dispatch/spsc_ring.h"
#include "sample_fifo.h"

namespace pavrel::system_audio {

// Chunks of samples for the sides of a stage (far and near, system and microphone), handed
// from capture threads to the stage's serial queue without allocating: a producer copies the
// chunk into a preallocated ring, and the queue takes the chunks one by one in the order they
// came, each appended to its side's buffer. Producers of different sides pass a lock held
// only for the copy. A chunk that does not fit (the stage stalled for the ring's whole
// length) is dropped whole and counted.
class SampleInbox {
 public:
  explicit SampleInbox(size_t capacity) : samples_(capacity), records_(capacity / 16 + 16) {}

  // Producer side. False when the chunk was dropped.
  bool push(uint8_t side, std::span<const int16_t> samples) {
    if (samples.empty()) return true;
    std::lock_guard lock(producer_);
    if (samples.size() > UINT32_MAX || records_.readable() == records_.capacity() ||
        !samples_.write(samples)) {
      dropped_.fetch_add(samples.size(), std::memory_order_relaxed);
      return false;
    }
    records_.write(Record{side, static_cast<uint32_t>(samples.size())});
    return true;
  }

  // Queue side: appends each chunk that has arrived to sides[its side], calling afterEach()
  // after every one, as if each had been a work item of its own.
  template <typename AfterEach>
  void drain(std::span<SampleFifo* const> sides, AfterEach&& afterEach) {
    while (records_.readable() > 0) {
      const Record record = records_.front();
      records_.pop();
      samples_.read({sides[record.side]->extend(record.samples), record.samples});
      afterEach();
    }
  }
  // Queue side: samples dropped since the last call.
  uint64_t takeDropped() { return dropped_.exchange(0, std::memory_order_relaxed); }

 private:
  struct Record {
    uint8_t side = 0;
    uint32_t samples = 0;
  };
  std::mutex producer_;
  dispatch::SpscRing<int16_t> samples_;
  dispatch::SpscRing<Record> records_;
  std::atomic<uint64_t> dropped_{0};
};

// Makes producers post at most one pull to a queue at a time: the first request after a pull
// has started posts the next, later ones ride on it. So a queue sees a handful of items
// whatever the number of chunks, and its items capture only `this` (stored without
// allocation).
class PullRequest {
 public:
  // Producer, after pushing: true when the caller must post a pull.
  bool request() { return !pending_.exchange(true, std::memory_order_acq_rel); }
  // Queue, first thing in the pull: everything pushed before a request that found the pull
  // pending is visible after this.
  void started() { pending_.exchange(false, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> pending_{false};
};

}  // namespace pavrel::system_audio
