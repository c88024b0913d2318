/*
 * Turns the command line and environment into one running audio source, or into a self-test that
 * ends at once. run checks the settings, takes the keep-awake token, starts the chosen mode and
 * then stays in the main loop. Mixed and system capture start in a separate task, so their
 * failures may arrive after run has moved on and must end the process through exitProcess; the
 * microphone starts on the calling thread. The ready marker goes to standard error once a source's
 * start() has succeeded.
 */
#include "capture_tool.h"

#include <algorithm>
#include <cstdio>

#include "aec_self_test.h"
#include "io/env_number.h"
#include "io/stream_write.h"
#include "mixed_source.h"

namespace pavrel::system_audio {

namespace {
constexpr const char* kReady = "PAVREL_READY";
}

int CaptureTool::run(const std::vector<std::string>& args) {
  retainedManager_.reset();
  retainedActivity_.reset();

  if (std::find(args.begin(), args.end(), "--aec-test") != args.end()) {
    const bool passed = runEchoCancellerSelfTest();
    io::writeStderrLine(passed ? "AEC_SELFTEST: PASS" : "AEC_SELFTEST: FAIL");
    return passed ? 0 : 1;
  }

  // A value other than mixed or microphone, like an unset variable, ends up in startSystem.
  captureMode_ = io::environmentValue("PAVREL_CAPTURE_MODE").value_or("system");

  // Every source converts to this rate and the canceller frames at it; an unusable one would
  // only fail later, inside a capture thread.
  if (Status rate = checkOutputSampleRate(); !rate.ok()) {
    fail("Pavrel capture refused: " + rate.error().description);
    return 1;
  }
  if (captureMode_ == "mixed") {
    if (Status tail = checkEchoTail(); !tail.ok()) {
      fail("Pavrel capture refused: " + tail.error().description);
      return 1;
    }
  }

  // Only matters for text that library code prints through stdio; our own output bypasses it.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  retainedActivity_ = platform_.beginActivity("Pavrel audio capture");

  const bool starting = captureMode_ == "mixed"        ? startMixed()
                        : captureMode_ == "microphone" ? startMicrophone()
                                                       : startSystem();
  // The failure line is already out and the exit requested; this return counts only if exitProcess
  // came back.
  if (!starting) return 1;
  platform_.runMainLoop();
  return 0;
}

bool CaptureTool::startMixed() {
  if (!platform_.processTapAvailable()) {
    fail("Pavrel mixed capture requires macOS 14.4 or later.");
    return false;
  }
  auto source = platform_.makeMixedSource();
  retainedManager_ = source;
  platform_.runAsync([this, source] {
    if (Status started = source->start(); !started.ok()) {
      fail("Pavrel mixed capture failed: " + started.error().description);
      return;
    }
    io::writeStderrLine(kReady);
  });
  return true;
}

bool CaptureTool::startMicrophone() {
  auto source = platform_.makeMicrophoneSource();
  // Set before start() so that no early chunk is missed. The samples are valid only during the
  // call, so they are written within it; the lambda shares ownership of the writer.
  source->setOnPcm([output = platform_.pcmOutput()](std::span<const int16_t> chunk, int64_t) {
    output->write(chunk, PcmOutput::Label::Mic);
  });
  retainedManager_ = source;
  if (Status started = source->start(); !started.ok()) {
    fail("Pavrel microphone capture failed: " + started.error().description);
    return false;
  }
  io::writeStderrLine(kReady);
  return true;
}

bool CaptureTool::startSystem() {
  std::shared_ptr<SystemAudioSource> source = platform_.processTapAvailable()
                                                  ? platform_.makeProcessTapSource()
                                                  : platform_.makeScreenCaptureKitSource();
  // Stored before the task is queued: stored later, it could overwrite the fallback that
  // systemStartTask puts there.
  retainedManager_ = source;
  platform_.runAsync([this, source] { systemStartTask(source); });
  return true;
}

void CaptureTool::systemStartTask(std::shared_ptr<SystemAudioSource> source) {
  Status started = source->start();
  if (started.ok()) {
    io::writeStderrLine(kReady);
    return;
  }
  io::writeStderrLine("Pavrel system audio capture failed: " + started.error().description);
  // Without a tap, the source that failed was ScreenCaptureKit itself, so there is nothing left to
  // fall back to.
  if (!platform_.processTapAvailable()) {
    platform_.exitProcess(1);
    return;
  }
  // The failed tap cleaned up after itself; one fallback attempt, the tap is never retried.
  io::writeStderrLine("PAVREL_DEBUG: falling back to ScreenCaptureKit");
  auto fallback = platform_.makeScreenCaptureKitSource();
  retainedManager_ = fallback;
  if (Status retried = fallback->start(); !retried.ok()) {
    fail("Pavrel SCK fallback failed: " + retried.error().description);
    return;
  }
  io::writeStderrLine(kReady);
}

void CaptureTool::fail(const std::string& line) {
  // The line must go first, as exitProcess ends the process at once.
  io::writeStderrLine(line);
  platform_.exitProcess(1);
}

}  // namespace pavrel::system_audio
