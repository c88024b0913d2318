#pragma once

#include <memory>

#include "capture_sources.h"
#include "echo_canceller.h"
#include "microphone_source.h"
#include "mixer.h"
#include "process_tap_source.h"
#include "timeline_join.h"

namespace pavrel::system_audio {

// Success when PAVREL_AEC_TAIL, read as mixed mode reads it, is a filter the canceller can run
// in real time: from 1 sample to two seconds at the output rate (which must be usable).
// Otherwise an error whose description names the variable and its value.
Status checkEchoTail();

// System audio (far end) and the microphone (near end) with the echo of the first removed
// from the second, mixed into one stream that the mixer queues on the output. Both come from
// the process's one clock, and a TimelineJoin keeps them paired by time: a microphone that has
// not started yet, or is away, is silence at its place, and the system sound never waits for
// it.
class MixedSource : public MixedCapture {
 public:
  // Reads PAVREL_AEC and PAVREL_AEC_TAIL and writes the "mixed AEC" debug line.
  MixedSource(std::shared_ptr<ProcessTapSource> tap, std::shared_ptr<MicrophoneSource> mic,
              std::shared_ptr<PcmOutput> output);

  // Starts the tap, then the microphone; the first failure is returned and whatever already
  // runs is left running.
  Status start() override;
  void stop() override;

 private:
  std::shared_ptr<ProcessTapSource> tap_;
  std::shared_ptr<MicrophoneSource> mic_;
  std::shared_ptr<Mixer> mixer_;
  std::shared_ptr<EchoCanceller> aec_;
  std::shared_ptr<TimelineJoin> join_;
};

}  // namespace pavrel::system_audio
