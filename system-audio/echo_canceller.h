#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dispatch/serial_queue.h"
#include "echo_delay_setting.h"
#include "echo_delay_stage.h"
#include "filter_trial.h"
#include "pcm_stream.h"
#include "sample_fifo.h"
#include "sample_inbox.h"

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace pavrel::system_audio {

// Removes the echo of what the computer plays (far end) from the microphone (near end):
// both streams are cut into 10 ms frames, each near frame goes through speexdsp's echo
// canceller against its far frame and then through the preprocessor, and every (far, cleaned
// near) pair is handed to onFrame.
//
// Unless PAVREL_AEC_DELAY is 0, speexdsp sees the far frames through an EchoDelayStage: the
// far reference is delayed by the measured (or the given) echo delay less a small margin, so
// that an echo hundreds of ms late still falls within the filter's tail. The far frames
// handed on are never delayed. (Not above 384 kHz, where a second of history would be huge.)
// A new shift is tried on a second speexdsp filter beside the first, which keeps cancelling
// meanwhile; FilterTrial decides when the second takes over. Where the near side's sound is
// moved against the far (setNearPulled), the shift moves with it.
//
// Live path: addFar/addNear only copy the chunk into a preallocated ring (one producing thread
// each) and ask the "com.pavrel.aec" queue to pull once kFramesPerWake frame pairs can be made or
// a side has piled up past the starvation limit; buffering, alignment of a far lead,
// starvation handling and all speexdsp calls run there, in buffers reused from frame to
// frame. Synchronous path: processSync, on the caller's thread. One instance serves one of
// the two.
class EchoCanceller {
 public:
  // Both frames are valid for the call only.
  using FrameCallback =
      std::function<void(std::span<const int16_t> far, std::span<const int16_t> near)>;

  // Live, the queue is woken once both sides hold this many frames: two cycles of the process's
  // clock. A wake-up of a thread costs more than a frame's signal processing on a virtual
  // machine, and what the canceller hands on goes out through two more threads (the mixer's and
  // the output's), which then wake as seldom; the price is 10 ms more latency in mixed mode.
  static constexpr int64_t kFramesPerWake = 2;

  // enabled = false makes a pass-through framer with no speexdsp state. Reads
  // PAVREL_AEC_ALIGN, PAVREL_AEC_ALIGN_THRESH and PAVREL_AEC_DELAY once. The rate must be
  // from 1 to 2^31 - 1.
  EchoCanceller(int64_t sampleRate, int64_t tail, bool enabled);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Set before the first sample is added; called on the queue, far frame first.
  FrameCallback onFrame;

  void addFar(std::span<const int16_t> samples);
  void addNear(std::span<const int16_t> samples);
  // How far the near side's sound has been moved earlier than its place, in samples summed
  // since the start (MicrophoneSource::pulledSamples: its input pulled back into its band): its
  // echo comes that much earlier against the far frames, and the reference moves with it. From
  // the near side's producer, before the chunk it was measured with; live only.
  void setNearPulled(double samples) { nearPulled_.store(samples, std::memory_order_relaxed); }

  // The near signal cancelled frame by frame against the far one; trailing samples that do
  // not fill a frame are dropped. Must not run while the instance is fed live.
  PcmChunk processSync(std::span<const int16_t> far, std::span<const int16_t> near);

  int64_t frame() const { return frame_; }
  int64_t starveLimit() const { return starveLimit_; }
  bool align() const { return align_; }
  int64_t alignThreshold() const { return alignThreshold_; }
  int64_t alignTarget() const { return alignTarget_; }
  bool enabled() const { return enabled_; }
  bool hasEchoState() const { return echoState_ != nullptr; }
  const EchoDelaySetting& delaySetting() const { return delaySetting_; }

  // How far the far reference is delayed now, in samples (0 without a delay stage), once
  // every add submitted so far has been drained. For tests.
  double referenceDelay() {
    double shift = 0;
    afterDraining([&] { shift = delay_ ? delay_->shift() : 0.0; });
    return shift;
  }
  // Waits until the delay estimation has finished every block handed to it so far; its
  // results are taken with the next frame. For tests.
  void waitForDelayEstimation() {
    afterDraining([this] {
      if (delay_) delay_->waitForEstimation();
    });
  }

  // Waits until every add submitted so far has been drained. For tests and benchmarks.
  void waitUntilDrained() {
    afterDraining([] {});
  }
  // Samples buffered (far, near) once every add submitted so far has been drained.
  std::pair<size_t, size_t> bufferedSamples() {
    std::pair<size_t, size_t> sizes;
    afterDraining([&] { sizes = {farBuf_.size(), nearBuf_.size()}; });
    return sizes;
  }

 private:
  struct EchoDeleter {
    void operator()(SpeexEchoState_* state) const;
  };
  struct PreprocessDeleter {
    void operator()(SpeexPreprocessState_* state) const;
  };

  void pull();
  // Runs `look` on the queue once every chunk added so far has been taken in (for tests).
  template <typename Look>
  void afterDraining(Look&& look) {
    queue_.sync([&] {
      pull();
      look();
    });
  }
  void drain();
  void trimFarLead();
  void pairFrames();
  void emitStarvedFar();
  void emitStarvedNear();
  bool padStalledPartialFrame();
  // The frame pair for near frame N and far frame F: (F, cleaned N), or (F, N) when disabled.
  void deliverPair(const int16_t* far, const int16_t* near);
  // Cleans `near` against `far` into `out`, each frame_ samples long; through the delay
  // stage (made on first use) unless PAVREL_AEC_DELAY is 0.
  bool delayStageRuns() const;
  // `nearPulled`: setNearPulled's figure for this near frame.
  void cancel(const int16_t* near, const int16_t* far, int16_t* out,
              EchoDelayStage::Estimation estimation, double nearPulled = 0);
  // A new reference shift: tried on the second filter beside the first, or taken at once.
  void startTrial();
  // Runs the trial filter beside the first and hands over when the trial says so.
  void runTrial(const int16_t* near, int16_t* out);
  void handOverToTrial();
  // A debug line for the trials of a live canceller: trying, took or kept a shift.
  void say(const char* what, double shift) const;

  const int64_t frame_;
  const bool enabled_;
  const PcmChunk silence_;  // one frame of zeros, for the side a starved frame lacks
  // Beyond this (half a second) a side that the other starves is handed on alone.
  const int64_t starveLimit_;
  // Declared in this order so that the preprocessor, which points at an echo state, is
  // destroyed first.
  std::unique_ptr<SpeexEchoState_, EchoDeleter> echoState_;
  // The second filter, for a new reference shift on trial (with an estimated delay only);
  // swapped with the first when the trial takes over.
  std::unique_ptr<SpeexEchoState_, EchoDeleter> trialState_;
  std::unique_ptr<SpeexPreprocessState_, PreprocessDeleter> preState_;
  SampleInbox inbox_;  // sides: 0 far, 1 near
  SampleFifo farBuf_;
  SampleFifo nearBuf_;
  PcmChunk cleaned_;  // one frame: the cleaned near frame handed on
  bool align_ = true;
  int64_t alignThreshold_ = 0;
  int64_t alignTarget_ = 0;
  const EchoDelaySetting delaySetting_;
  const int64_t sampleRate_;
  std::unique_ptr<EchoDelayStage> delay_;  // on the queue (or processSync's caller)
  PcmChunk reference_;                     // one frame: the far frame speexdsp sees
  PcmChunk trialReference_;                // one frame each: the trial filter's far and out
  PcmChunk trialCleaned_;
  FilterTrial trial_;
  SampleFifo nearHold_;  // live, with the stage: the microphone held back before speexdsp
  std::atomic<double> nearPulled_{0};
  // setNearPulled's figure as each held frame came, oldest at heldPulledAt_: the frame
  // speexdsp takes now was moved as far as it had been then.
  std::vector<double> heldPulled_;
  size_t heldPulledAt_ = 0;
  // Last member: its destructor stops the worker before anything above it goes away.
  dispatch::SerialQueue queue_{"com.pavrel.aec"};
};

}  // namespace pavrel::system_audio
