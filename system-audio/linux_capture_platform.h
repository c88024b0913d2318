#pragma once

#include "audio/output_clock.h"
#include "capture_sources.h"

namespace pavrel::system_audio {

class MicrophoneSource;
class ProcessTapSource;

// The capture platform of the shipped program on Linux.
class LinuxCapturePlatform : public CapturePlatform {
 public:
  bool processTapAvailable() override;
  std::shared_ptr<PcmOutput> pcmOutput() override;
  std::shared_ptr<SystemAudioSource> makeProcessTapSource() override;
  std::shared_ptr<SystemAudioSource> makeScreenCaptureKitSource() override;
  std::shared_ptr<MicrophoneCapture> makeMicrophoneSource() override;
  std::shared_ptr<MixedCapture> makeMixedSource() override;
  std::shared_ptr<void> beginActivity(const std::string& reason) override;
  void runAsync(std::function<void()> task) override;
  void runMainLoop() override;
  void exitProcess(int status) override;

 private:
  // The process's one clock, which every source made here shares: made on first use.
  std::shared_ptr<audio::OutputClock> clock();
  std::shared_ptr<ProcessTapSource> makeTap(std::shared_ptr<PcmOutput> output);
  std::shared_ptr<MicrophoneSource> makeMicrophone();

  std::shared_ptr<PcmOutput> output_;
  std::shared_ptr<audio::OutputClock> clock_;
};

}  // namespace pavrel::system_audio
