#pragma once

#include "capture_sources.h"

namespace pavrel::system_audio {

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
  std::shared_ptr<PcmOutput> output_;
};

}  // namespace pavrel::system_audio
