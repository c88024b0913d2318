#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_object_model.h"
#include "audio/client_pid_resolution.h"
#include "audio/client_processes.h"
#include "pulse/pulse_connection.h"

namespace pavrel::pulse {

// The audio object model over the sound server's introspection.
//
// Process objects are the server's clients, their claimed pids checked against `processes`
// (resolveClients, each client's answer kept while it stays connected), grouped by process
// (groupClientProcesses), one object per process, its identifier kept while the process stays. The
// list is read afresh by each size query of the process list; the per-process queries answer from
// that reading. The default input device is the server's default source, running when its state is
// RUNNING, read afresh on every query.
//
// One connection stays open between queries; while there is no server every query fails with
// a libpulse status, and the next query tries to connect again.
class PulseAudioObjectModel : public audio::AudioObjectModel {
 public:
  explicit PulseAudioObjectModel(ClientIdentity identity,
                                 std::unique_ptr<audio::ProcessView> processes = nullptr);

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

  void forgetClient(pa_subscription_event_type_t type, uint32_t index);

  std::unique_ptr<audio::ProcessView> processView_;
  std::vector<audio::ResolvedClient> clients_;  // the last reading's, resolved
  std::vector<audio::AudioObjectID> processList_;
  std::map<audio::AudioObjectID, audio::ClientProcess> processes_;
  std::map<audio::ProcessKey, audio::AudioObjectID> processIds_;
  std::map<std::string, audio::AudioObjectID> deviceIds_;  // source name → object
  audio::AudioObjectID nextId_ = audio::kAudioObjectSystemObject + 1;
  // Last: its handlers use the members above, so it stops before they go.
  PulseConnection connection_;
};

}  // namespace pavrel::pulse
