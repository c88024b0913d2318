#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "audio/audio_converter.h"
#include "audio/audio_hardware.h"
#include "capture_sources.h"
#include "pcm_conversion.h"

namespace pavrel::system_audio {

// Everything the computer plays, through a process tap wrapped in a private aggregate device.
// Each IO cycle becomes one chunk: handed to onPcm when set (mixed mode), else queued on the
// output with the label "tap" (dropped when there is neither). A cycle allocates nothing.
class ProcessTapSource : public SystemAudioSource {
 public:
  explicit ProcessTapSource(std::shared_ptr<audio::AudioHardware> hardware,
                            std::shared_ptr<PcmOutput> output = nullptr);
  // Stops capture: the IO procedure must not outlive the object it is handed.
  ~ProcessTapSource() override;
  ProcessTapSource(const ProcessTapSource&) = delete;
  ProcessTapSource& operator=(const ProcessTapSource&) = delete;

  // Set before start(); called on the IO thread.
  PcmCallback onPcm;

  // Creates the tap, the device and the IO procedure and starts the device. On failure
  // everything made so far is released and the error names the failing call and its status.
  Status start() override;
  // Releases the platform objects in reverse order; idempotent, never fails.
  void stop() override;

  audio::AudioObjectID tapID() const { return tapID_; }
  audio::AudioObjectID aggregateID() const { return aggregateID_; }
  std::optional<audio::IOProcID> ioProcID() const { return ioProcID_; }

 private:
  static audio::OSStatus ioProc(audio::AudioObjectID device,
                                std::span<const audio::AudioBuffer> inputData,
                                const audio::AudioTimeStamp& inputTime, void* clientData);
  void handle(std::span<const audio::AudioBuffer> inputData,
              const audio::AudioTimeStamp& inputTime);

  std::shared_ptr<audio::AudioHardware> hardware_;
  audio::AudioObjectID tapID_ = 0;
  audio::AudioObjectID aggregateID_ = 0;
  std::optional<audio::IOProcID> ioProcID_;
  const std::shared_ptr<PcmOutput> output_;
  std::unique_ptr<audio::AudioConverter> converter_;
  ConversionBuffer conversion_;  // on the IO thread
  std::optional<audio::AudioFormat> inputFormat_;
  const audio::AudioFormat outputFormat_;
};

}  // namespace pavrel::system_audio
