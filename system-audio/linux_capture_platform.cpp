#include "linux_capture_platform.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dispatch/async_task.h"

namespace pavrel::system_audio {

namespace {

// Stands in for a capture source this build does not have yet: its start fails with a message
// that says so, so the entry reports it through its ordinary failure path.
class UnavailableSource : public SystemAudioSource, public MicrophoneCapture, public MixedCapture {
 public:
  explicit UnavailableSource(std::string what) : what_(std::move(what)) {}
  void setOnPcm(PcmCallback) override {}
  Status start() override {
    return Error{"PavrelSystemAudio", -ENOSYS, what_ + " is not available yet in this build"};
  }
  void stop() override {}

 private:
  std::string what_;
};

}  // namespace

// Linux has no older-system branch: system-wide capture from the sound server is always there.
bool LinuxCapturePlatform::processTapAvailable() {
  return true;
}

std::shared_ptr<SystemAudioSource> LinuxCapturePlatform::makeProcessTapSource() {
  return std::make_shared<UnavailableSource>("system audio capture from the sound server");
}

std::shared_ptr<SystemAudioSource> LinuxCapturePlatform::makeScreenCaptureKitSource() {
  return std::make_shared<UnavailableSource>("the fallback system audio source");
}

std::shared_ptr<MicrophoneCapture> LinuxCapturePlatform::makeMicrophoneSource() {
  return std::make_shared<UnavailableSource>("microphone capture");
}

std::shared_ptr<MixedCapture> LinuxCapturePlatform::makeMixedSource() {
  return std::make_shared<UnavailableSource>("mixed capture");
}

std::shared_ptr<void> LinuxCapturePlatform::beginActivity(const std::string&) {
  // Nothing to keep awake until a capture source exists.
  return nullptr;
}

void LinuxCapturePlatform::runAsync(std::function<void()> task) {
  dispatch::runAsyncTask(std::move(task));
}

void LinuxCapturePlatform::runMainLoop() {
  for (;;) pause();
}

void LinuxCapturePlatform::exitProcess(int status) {
  // Called from start tasks while capture threads may still run: leave without running static
  // destructors under them. Our own output is unbuffered writes, so nothing is lost.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace pavrel::system_audio
