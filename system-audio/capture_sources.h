#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/audio_format.h"
#include "error.h"
#include "pcm_output.h"
#include "pcm_stream.h"

namespace pavrel::system_audio {

// A source of what the computer plays. start() blocks until capture runs (call it from a start
// task, not the main thread) and fails with an error whose description is a complete message;
// stop() ends capture and releases what start() made.
class SystemAudioSource {
 public:
  virtual ~SystemAudioSource() = default;
  virtual Status start() = 0;
  virtual void stop() = 0;
};

// Where a source hands its chunks when it does not write them itself, with the place of the
// first sample on the process's clock (samples at the output rate since the clock began); the
// samples are valid for the call only.
using PcmCallback = std::function<void(std::span<const int16_t> samples, int64_t position)>;

// The place on the process's clock, in samples at `outputRate`, of a buffer captured at `when`
// at `inputRate`.
inline int64_t clockPosition(const audio::AudioTimeStamp& when, double inputRate,
                             double outputRate) {
  if (!(inputRate > 0)) return 0;
  return std::llround(static_cast<double>(when.sampleTime) * (outputRate / inputRate));
}

// The microphone as the entry drives it: chunks go to onPcm, start() is synchronous.
class MicrophoneCapture {
 public:
  virtual ~MicrophoneCapture() = default;
  virtual void setOnPcm(PcmCallback onPcm) = 0;
  virtual Status start() = 0;
  virtual void stop() = 0;
};

// System audio and microphone mixed with echo cancellation; writes standard output itself.
class MixedCapture {
 public:
  virtual ~MixedCapture() = default;
  virtual Status start() = 0;
  virtual void stop() = 0;
};

// What the entry needs from the machine it runs on: the sources, the gate that says whether a
// process tap exists here, keeping the system awake, tasks, the main loop and exiting.
class CapturePlatform {
 public:
  virtual ~CapturePlatform() = default;

  virtual bool processTapAvailable() = 0;
  // The process's one writer of standard output, shared by every source made here. Made on
  // first use, once the output rate is known to be usable.
  virtual std::shared_ptr<PcmOutput> pcmOutput() = 0;
  virtual std::shared_ptr<SystemAudioSource> makeProcessTapSource() = 0;
  virtual std::shared_ptr<SystemAudioSource> makeScreenCaptureKitSource() = 0;
  virtual std::shared_ptr<MicrophoneCapture> makeMicrophoneSource() = 0;
  virtual std::shared_ptr<MixedCapture> makeMixedSource() = 0;

  // Keeps the system from idling or sleeping for as long as the token lives; best effort, so
  // the token may be null.
  virtual std::shared_ptr<void> beginActivity(const std::string& reason) = 0;
  virtual void runAsync(std::function<void()> task) = 0;
  // Runs for the rest of the process in practice.
  virtual void runMainLoop() = 0;
  // Ends the process at once with `status`, from whatever thread calls it.
  virtual void exitProcess(int status) = 0;
};

}  // namespace pavrel::system_audio
