#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "dispatch/spsc_ring.h"
#include "dispatch/wakeup.h"

namespace pavrel::system_audio {

// The one writer of the PCM stream in a process. Capture threads hand it chunks with write(),
// which never blocks: where the descriptor is a pipe with room for the chunk and nothing is
// queued, it writes the chunk itself (a write that cannot wait costs less than waking another
// thread for it, a hundred times a second); otherwise it copies the chunk into a preallocated
// ring, and its own thread writes each chunk to the descriptor with one call (blocking while
// the host does not read). Either way each chunk is counted and its progress line written in
// order. So a host that stops reading holds up this thread alone, never a capture thread or a
// sound-server connection: once the ring is full, whole chunks are dropped, and the writer
// says how many when it gets going again.
class PcmOutput {
 public:
  // Where a chunk came from, for its progress line; Uncounted chunks (a mixer side written
  // alone) are written without counting or a line.
  enum class Label : uint8_t { Uncounted, Mic, Tap, Sck, Mixed };

  // Holds `seconds` of samples at `sampleRate` (at least a few chunks) before it drops any.
  PcmOutput(int fd, double sampleRate, double seconds = 10);
  // Stops the writer after the chunk it is writing; chunks still in the ring are not written.
  ~PcmOutput();
  PcmOutput(const PcmOutput&) = delete;
  PcmOutput& operator=(const PcmOutput&) = delete;

  // Queues one chunk; an empty chunk is ignored. Each mode has one producing thread, but a
  // restarting source may overlap its old and new stream for a moment, so producers pass a
  // lock that is only ever held for the copy. False when the chunk was dropped for want of
  // room.
  bool write(std::span<const int16_t> samples, Label label);

  // Queues chunks as write() does but wakes the writer once, when it ends: a stage that makes
  // several chunks in one go costs the writer one wake-up rather than one per chunk. A null
  // output drops what is written.
  class Batch {
   public:
    explicit Batch(PcmOutput* output) : output_(output) {}
    ~Batch() {
      if (queued_) output_->wakeup_.notify();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    bool write(std::span<const int16_t> samples, Label label) {
      if (!output_) return false;
      if (samples.empty()) return true;
      switch (output_->put(samples, label)) {
        case Put::Written:
          return true;
        case Put::Queued:
          queued_ = true;
          return true;
        case Put::Dropped:
          break;
      }
      return false;
    }

   private:
    PcmOutput* const output_;
    bool queued_ = false;
  };

  // Waits until every chunk queued so far has been written and counted. Not for the producer
  // of a blocked stream; for tests, benchmarks and orderly ends.
  void flush();

  // Chunks counted so far (the progress lines' numbering).
  int64_t chunksWritten() const { return written_.load(std::memory_order_acquire); }
  int64_t chunksDropped() const { return dropped_.load(std::memory_order_acquire); }

 private:
  struct Record {
    uint32_t samples = 0;
    Label label = Label::Uncounted;
  };

  enum class Put : uint8_t { Written, Queued, Dropped };
  // Writes a non-empty chunk at once where that cannot wait, else copies it in and makes it
  // visible to the writer without waking it.
  Put put(std::span<const int16_t> samples, Label label);
  // Writes the chunk whole through nonBlocking_ if that needs no wait; false where it did not.
  bool writeWithoutWaiting(std::span<const int16_t> samples);
  void run();
  void writeOne(const Record& record);
  void reportDrops();

  const int fd_;
  struct stat pipe_ {};  // what fd_ was when made: direct writes only while it still is
  // Where fd_ is a pipe, the same pipe opened again without blocking: what write() writes
  // through itself; otherwise -1.
  const int nonBlocking_;
  std::mutex producer_;
  dispatch::SpscRing<int16_t> samples_;
  dispatch::SpscRing<Record> records_;
  std::vector<int16_t> chunk_;  // the writer's copy of one chunk, reused
  dispatch::Wakeup wakeup_;     // notified by each write(); the writer sleeps on it
  std::atomic<int64_t> written_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> droppedSamples_{0};
  // The writer's; a producer reads them only while nothing is queued (the writer idle).
  int64_t dropsReported_ = 0;
  int64_t samplesReported_ = 0;
  std::atomic<uint32_t> queued_{0};   // records queued by write()
  std::atomic<uint32_t> handled_{0};  // records written by the writer; flush() waits on it
  std::atomic<bool> stopping_{false};
  std::thread writer_;  // last: starts once everything above exists
};

}  // namespace pavrel::system_audio
