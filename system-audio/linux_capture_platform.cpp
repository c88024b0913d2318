#include "linux_capture_platform.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dispatch/async_task.h"
#include "io/stream_write.h"
#include "logind_inhibitor.h"
#include "microphone_source.h"
#include "mixed_source.h"
#include "process_tap_source.h"
#include "pulse/pulse_audio_engine.h"
#include "pulse/pulse_audio_hardware.h"
#include "pulse/pulse_screen_capture.h"
#include "screen_capture_kit_source.h"

namespace pavrel::system_audio {

namespace {

// Every sound-server connection says who it is.
const pulse::ClientIdentity kIdentity{"com.pavrel.system-audio", "PavrelSystemAudio"};

}  // namespace

std::shared_ptr<audio::OutputClock> LinuxCapturePlatform::clock() {
  if (!clock_) clock_ = std::make_shared<audio::OutputClock>();
  return clock_;
}

std::shared_ptr<ProcessTapSource> LinuxCapturePlatform::makeTap(std::shared_ptr<PcmOutput> output) {
  auto hardware = std::make_shared<pulse::PulseAudioHardware>(
      kIdentity, clock(), [](const std::string& line) { io::writeStderrLine(line); });
  return std::make_shared<ProcessTapSource>(std::move(hardware), std::move(output));
}

std::shared_ptr<MicrophoneSource> LinuxCapturePlatform::makeMicrophone() {
  return MicrophoneSource::create(std::make_unique<pulse::PulseAudioEngine>(kIdentity, clock()));
}

// Linux has no older-system branch: system-wide capture from the sound server is always there.
bool LinuxCapturePlatform::processTapAvailable() {
  return true;
}

std::shared_ptr<PcmOutput> LinuxCapturePlatform::pcmOutput() {
  if (!output_) output_ = std::make_shared<PcmOutput>(STDOUT_FILENO, outputSampleRate());
  return output_;
}

std::shared_ptr<SystemAudioSource> LinuxCapturePlatform::makeProcessTapSource() {
  return makeTap(pcmOutput());
}

std::shared_ptr<SystemAudioSource> LinuxCapturePlatform::makeScreenCaptureKitSource() {
  return ScreenCaptureKitSource::create(std::make_shared<pulse::PulseScreenCapture>(kIdentity),
                                        pcmOutput());
}

std::shared_ptr<MicrophoneCapture> LinuxCapturePlatform::makeMicrophoneSource() {
  return makeMicrophone();
}

std::shared_ptr<MixedCapture> LinuxCapturePlatform::makeMixedSource() {
  // The tap hands its chunks to the canceller; only the mixer writes.
  return std::make_shared<MixedSource>(makeTap(nullptr), makeMicrophone(), pcmOutput());
}

std::shared_ptr<void> LinuxCapturePlatform::beginActivity(const std::string& reason) {
  return beginLogindInhibitor("PavrelSystemAudio", reason);
}

void LinuxCapturePlatform::runAsync(std::function<void()> task) {
  dispatch::runAsyncTask(std::move(task));
}

void LinuxCapturePlatform::runMainLoop() {
  for (;;) pause();
}

void LinuxCapturePlatform::exitProcess(int status) {
  // Called from start tasks while capture threads may still run: leave without running static
  // destructors under them. Only start failures end the process, before any output matters.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace pavrel::system_audio
