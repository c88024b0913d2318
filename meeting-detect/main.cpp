#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "audio_process_probe.h"
#include "io/env_number.h"
#include "pulse/pulse_audio_object_model.h"
#include "snapshot.h"

namespace {

// Ends the process where it stands: between lines (each line is one write) or in the sleep.
extern "C" void endProcess(int) {
  _exit(0);
}

}  // namespace

int main() {
  using namespace pavrel;
  signal(SIGTERM, endProcess);
  signal(SIGINT, endProcess);
  const double seconds =
      meeting_detect::intervalSeconds(io::environmentValue("PAVREL_DETECT_INTERVAL_MS"));
  pulse::PulseAudioObjectModel model({"com.pavrel.meeting-detect", "PavrelMeetingDetect"});
  for (;;) {
    meeting_detect::emitSnapshot(model);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}
