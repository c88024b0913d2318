#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture_sources.h"

namespace pavrel::system_audio {

// The capture tool's start-up: the self-test switch, the run mode from PAVREL_CAPTURE_MODE,
// building and starting one source, the readiness marker, failure lines and exit statuses.
// Lives for the whole process: the start tasks and the retained source refer to it.
class CaptureTool {
 public:
  explicit CaptureTool(CapturePlatform& platform) : platform_(platform) {}

  // Returns the process's exit status for the modes that end on the main thread (self-test),
  // or 0 should the main loop ever return. Failures of the capture modes go through
  // CapturePlatform::exitProcess.
  int run(const std::vector<std::string>& args);

 private:
  // Each builds and starts its mode's source; false when the process is ending with status 1.
  bool startMixed();
  bool startMicrophone();
  bool startSystem();
  void systemStartTask(std::shared_ptr<SystemAudioSource> source);
  void fail(const std::string& line);

  CapturePlatform& platform_;
  std::string captureMode_;
  // The active source: nothing else owns it once start-up returns.
  std::shared_ptr<void> retainedManager_;
  std::shared_ptr<void> retainedActivity_;
};

}  // namespace pavrel::system_audio
