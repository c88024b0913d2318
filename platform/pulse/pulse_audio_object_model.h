#pragma once

#include <map>
#include <string>
#include <vector>

#include "audio/audio_object_model.h"
#include "audio/client_processes.h"
#include "pulse/pulse_connection.h"

namespace pavrel::pulse {

// The audio object model over the sound server's introspection.
//
// Process objects are the server's clients grouped by process id (groupClientProcesses), one
// object per process, its identifier kept while the process stays. The list is read afresh by each
// size query of the process list; the per-process queries answer from that reading. The default
// input device is the server's default source, running when its state is RUNNING, read afresh on
// every query.
//
// One connection stays open between queries; while there is no server every query fails with
// a libpulse status, and the next query tries to connect again.
class PulseAudioObjectModel : public audio::AudioObjectModel {
 public:
  explicit PulseAudioObjectModel(ClientIdentity identity);

  audio::OSStatus getPropertyDataSize(audio::AudioObjectID object,
                                      const audio::PropertyAddress& address,
                                      uint32_t* size) override;
  audio::OSStatus getPropertyData(audio::AudioObjectID object,
                                  const audio::PropertyAddress& address, uint32_t* size,
                                  void* data) override;

 private:
  audio::OSStatus readProcesses();
  audio::OSStatus processProperty(audio::AudioObjectID object, uint32_t selector, uint32_t* size,
                                  void* data);
  audio::OSStatus defaultInputDevice(uint32_t* size, void* data);
  audio::OSStatus deviceIsRunning(audio::AudioObjectID object, uint32_t* size, void* data);

  PulseConnection connection_;
  std::vector<audio::AudioObjectID> processList_;
  std::map<audio::AudioObjectID, audio::ClientProcess> processes_;
  std::map<int32_t, audio::AudioObjectID> processIds_;     // pid → object
  std::map<std::string, audio::AudioObjectID> deviceIds_;  // source name → object
  audio::AudioObjectID nextId_ = audio::kAudioObjectSystemObject + 1;
};

}  // namespace pavrel::pulse
