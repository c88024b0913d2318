#pragma once

#include <cstdint>
#include <span>

#include <memory>
#include "dispatch/serial_queue.h"

#include "pcm_output.h"
#include "pcm_stream.h"
#include "sample_fifo.h"
#include "sample_inbox.h"

namespace pavrel::system_audio {

// Last stage of mixed capture: adds the system side (gain 1) and the microphone side (gain 3)
// sample by sample, saturates to 16 bits and queues each mixed run on the output, counted
// with the label "mixed". A side that piles up beyond starveLimit while the other is empty is
// written alone, uncounted, so the output never stalls for long. addSystem/addMic only copy
// into preallocated rings (one producing thread, the canceller's queue); everything else runs
// on the "com.pavrel.mixer" queue, the only producer of output in mixed mode.
class Mixer {
 public:
  static constexpr double kSystemGain = 1.0;
  static constexpr double kMicGain = 3.0;
  // Samples, whatever the rate (half a second at 16000 Hz).
  static constexpr int64_t kStarveLimit = 8000;

  // `output` may be null (the mix is then dropped); the rings hold two seconds at `sampleRate`.
  // The queue is woken once both sides hold `wakeAfter` samples (or one has piled up): a
  // producer that hands on several frames at a time wakes it once for them.
  explicit Mixer(std::shared_ptr<PcmOutput> output, double sampleRate = 16000,
                 int64_t wakeAfter = 1);
  ~Mixer() { queue_.shutdown(); }
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  void addSystem(std::span<const int16_t> samples);
  void addMic(std::span<const int16_t> samples);

  // Waits until every add submitted so far has been mixed and written. For tests and benchmarks.
  void waitUntilDrained() {
    queue_.sync([this] { pull(); });
  }

 private:
  void pull();
  void drain(PcmOutput::Batch& out);
  void writeAlone(SampleFifo& side, double gain, PcmOutput::Batch& out);

  const std::shared_ptr<PcmOutput> output_;
  SampleInbox inbox_;  // sides: 0 system, 1 microphone
  SampleFifo systemBuf_;
  SampleFifo micBuf_;
  PcmChunk mixed_;  // reused output storage
  // Last member: its destructor stops the worker before the buffers go away.
  dispatch::SerialQueue queue_{"com.pavrel.mixer"};
};

// s clamped to the 16-bit range, then truncated toward zero.
int16_t saturate(double s);

}  // namespace pavrel::system_audio
