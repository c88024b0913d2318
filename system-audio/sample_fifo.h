#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pavrel::system_audio {

// Pending 16-bit samples, oldest first: appended at the back, consumed from the front. The
// front is an offset that is compacted away lazily, so consuming a frame does not move the
// rest of the buffer every time. Not thread-safe: its owner's queue serialises it.
class SampleFifo {
 public:
  size_t size() const { return samples_.size() - start_; }
  bool empty() const { return size() == 0; }
  const int16_t* data() const { return samples_.data() + start_; }
  std::span<const int16_t> view() const { return {data(), size()}; }

  void append(std::span<const int16_t> more) {
    compactIfWorthIt(more.size());
    samples_.insert(samples_.end(), more.begin(), more.end());
  }
  void appendZeros(size_t count) {
    compactIfWorthIt(count);
    samples_.resize(samples_.size() + count, 0);
  }
  // Appends `count` samples for the caller to fill in place; returns where they start.
  int16_t* extend(size_t count) {
    appendZeros(count);
    return samples_.data() + samples_.size() - count;
  }
  // Removes the oldest `count` samples (at most all of them).
  void drop(size_t count) {
    start_ += count < size() ? count : size();
    if (start_ == samples_.size()) clear();
  }
  void clear() {
    samples_.clear();
    start_ = 0;
  }

 private:
  void compactIfWorthIt(size_t incoming) {
    // Move the live samples down only when the dead front is at least as large as what is
    // live, so each sample is moved a bounded number of times on average.
    if (start_ > 0 && start_ >= size() && samples_.size() + incoming > samples_.capacity()) {
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(start_));
      start_ = 0;
    }
  }

  std::vector<int16_t> samples_;
  size_t start_ = 0;
};

}  // namespace pavrel::system_audio
