#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "dispatch/spsc_ring.h"
#include "io/stream_write.h"
#include "sample_fifo.h"

namespace pavrel::system_audio {

// Chunks of samples for the sides of a stage (far and near, system and microphone), handed
// from capture threads to the stage's serial queue without allocating: a producer copies the
// chunk into a preallocated ring, and the queue takes the chunks one by one in the order they
// came, each appended to its side's buffer. Producers of different sides pass a lock held
// only for the copy. A chunk that does not fit (the stage stalled for the ring's whole
// length) is dropped whole, and the next drain says so.
//
// A pull is asked for only when the stage can get on with it (its WakeRule: both sides hold
// enough to pair, or one side has piled up), and only when none is waiting. A chunk that
// cannot complete anything stays in the ring until one that can arrives, so the stage's
// thread wakes once per unit of work instead of once per chunk: on a busy machine the
// wake-ups, not the copies, are what a stage costs. Each pull item captures only `this`
// (stored by std::function without allocating).
class SampleInbox {
 public:
  // In samples, counting what the stage holds on a side plus what waits in the ring for it.
  struct WakeRule {
    int64_t bothReach = 1;     // each side holds at least this much: pairs can be made
    int64_t eitherBeyond = 0;  // one side holds more: the stage's starvation rules apply
  };

  // Room for two seconds of two sides at `sampleRate` (at most 2^20 samples), and never less
  // than `minimumSamples`. `stage` names the stage in the drop line.
  SampleInbox(std::string stage, double sampleRate, size_t minimumSamples, WakeRule rule)
      : stage_(std::move(stage)),
        rule_(rule),
        samples_(std::max(static_cast<size_t>(std::clamp(4 * sampleRate, 0.0, 1048576.0)),
                          minimumSamples)),
        records_(samples_.capacity() / 16 + 16) {}

  // Producer side: queues the chunk (or drops it, counted). True when the caller must post a
  // pull, which then calls drain().
  bool push(uint8_t side, std::span<const int16_t> samples) {
    if (!samples.empty()) copyIn(side, samples);
    return worthPulling() && !pullPending_.exchange(true, std::memory_order_acq_rel);
  }

  // Queue side, in the pull: appends each chunk that has arrived to sides[its side], calling
  // afterEach() after every one, as if each had been a work item of its own.
  template <typename AfterEach>
  void drain(std::span<SampleFifo* const> sides, AfterEach&& afterEach) {
    // Everything pushed by a producer that found this pull pending is visible from here on.
    pullPending_.exchange(false, std::memory_order_acq_rel);
    while (records_.readable() > 0) {
      const Record record = records_.front();
      records_.pop();
      samples_.read({sides[record.side]->extend(record.samples), record.samples});
      drained_[record.side] += record.samples;
      afterEach();
    }
    for (size_t side = 0; side < 2; ++side) {
      held_[side].store(static_cast<int64_t>(sides[side]->size()) - drained_[side]);
    }
    if (const uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed)) {
      io::writeStderrLine("PAVREL_DEBUG: " + stage_ + " fell behind, dropped " +
                          std::to_string(dropped) + " samples");
    }
  }

 private:
  struct Record {
    uint8_t side = 0;
    uint32_t samples = 0;
  };

  void copyIn(uint8_t side, std::span<const int16_t> samples) {
    std::lock_guard lock(producer_);
    if (samples.size() > UINT32_MAX || records_.readable() == records_.capacity() ||
        !samples_.write(samples)) {
      dropped_.fetch_add(samples.size(), std::memory_order_relaxed);
      return;
    }
    records_.write(Record{side, static_cast<uint32_t>(samples.size())});
    pushed_[side].fetch_add(static_cast<int64_t>(samples.size()));
  }

  // What each side would hold once the ring is drained. The stage's part (held_) is from its
  // last drain: taking a chunk adds as much to the stage as to drained_, and working only
  // shrinks it, so a value from before a drain errs towards a pull too many, never one too few.
  bool worthPulling() const {
    const int64_t a = held_[0].load() + pushed_[0].load();
    const int64_t b = held_[1].load() + pushed_[1].load();
    return std::min(a, b) >= rule_.bothReach || std::max(a, b) > rule_.eitherBeyond;
  }

  const std::string stage_;
  const WakeRule rule_;
  std::mutex producer_;
  dispatch::SpscRing<int16_t> samples_;
  dispatch::SpscRing<Record> records_;
  std::atomic<uint64_t> dropped_{0};
  // Per side: samples ever accepted (producers), ever taken (queue only), and what the stage
  // held after its last drain less what it had taken by then.
  std::atomic<int64_t> pushed_[2] = {0, 0};
  int64_t drained_[2] = {0, 0};
  std::atomic<int64_t> held_[2] = {0, 0};
  std::atomic<bool> pullPending_{false};
};

}  // namespace pavrel::system_audio
