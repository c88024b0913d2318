#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

namespace pavrel::dispatch {

// A fixed-size ring of T between exactly one producer thread and one consumer thread, without
// locks or allocation after construction. The producer only writes, the consumer only reads
// and pops; either side may change threads over time as long as the hand-over is ordered
// (a join, a queue). Writes are whole or not at all, so a reader never sees half a chunk.
template <typename T>
class SpscRing {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // Holds at least `capacity` elements (rounded up to a power of two).
  explicit SpscRing(size_t capacity)
      : size_(std::bit_ceil(std::max<size_t>(capacity, 2))),
        mask_(size_ - 1),
        slots_(std::make_unique<T[]>(size_)) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  size_t capacity() const { return size_; }

  // Producer: appends every element, or none when they do not all fit.
  bool write(std::span<const T> items) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    const size_t head = head_.load(std::memory_order_acquire);
    if (items.size() > size_ - (tail - head)) return false;
    const size_t at = tail & mask_;
    const size_t first = std::min(items.size(), size_ - at);
    std::copy_n(items.begin(), first, slots_.get() + at);
    std::copy(items.begin() + static_cast<std::ptrdiff_t>(first), items.end(), slots_.get());
    tail_.store(tail + items.size(), std::memory_order_release);
    return true;
  }
  bool write(const T& item) { return write(std::span<const T>(&item, 1)); }
  // Producer: the consumer has popped everything written, and what it did before its last pop
  // happened before this returns true.
  bool drained() const {
    return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_relaxed);
  }

  // Consumer: elements ready to read.
  size_t readable() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
  }
  // Consumer: copies up to out.size() of the oldest elements into `out` and removes them.
  size_t read(std::span<T> out) {
    const size_t n = std::min(out.size(), readable());
    const size_t head = head_.load(std::memory_order_relaxed);
    const size_t at = head & mask_;
    const size_t first = std::min(n, size_ - at);
    std::copy_n(slots_.get() + at, first, out.begin());
    std::copy_n(slots_.get(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    head_.store(head + n, std::memory_order_release);
    return n;
  }
  // Consumer: the oldest element, which must be readable.
  const T& front() const { return slots_[head_.load(std::memory_order_relaxed) & mask_]; }
  void pop(size_t n = 1) {
    head_.store(head_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }

 private:
  const size_t size_;
  const size_t mask_;
  std::unique_ptr<T[]> slots_;
  // Positions count up forever; their difference is the fill.
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace pavrel::dispatch
