#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "audio/audio_hardware.h"
#include "audio/output_clock.h"
#include "pulse/pulse_connection.h"

namespace pavrel::pulse {

// Taps on the sound server. A running tap is the "system mix": every application stream that
// plays on any sink is recorded on its own (SinkInputMonitors), and the streams are mixed
// into float32 stereo at 48000 Hz (SystemMix) on the process's clock (OutputClock), which
// delivers an IO cycle of 10 ms every 10 ms whether or not anything plays. Silence is zeros,
// so the frames delivered always equal the time elapsed; each stream's drift against that
// clock is taken up by its resampler.
//
// When the connection to the server is lost, the cycles go on (silent), a thread tries to
// connect again once a second, and the monitors open again on the server that answers.
class PulseAudioHardware : public audio::AudioHardware {
 public:
  // Takes each debug line (a whole line, "PAVREL_DEBUG: ..."), from the mainloop thread.
  using DebugLines = std::function<void(const std::string&)>;
  PulseAudioHardware(ClientIdentity identity, std::shared_ptr<audio::OutputClock> clock,
                     DebugLines debug);
  ~PulseAudioHardware() override;

  audio::OSStatus createProcessTap(const audio::TapDescription& description,
                                   audio::AudioObjectID* tap) override;
  audio::OSStatus destroyProcessTap(audio::AudioObjectID tap) override;
  audio::OSStatus createAggregateDevice(const audio::AggregateDeviceDescription& description,
                                        audio::AudioObjectID* device) override;
  audio::OSStatus destroyAggregateDevice(audio::AudioObjectID device) override;
  audio::OSStatus getInputStreamFormat(audio::AudioObjectID device,
                                       audio::StreamDescription* format) override;
  audio::OSStatus createIOProcID(audio::AudioObjectID device, audio::IOProc proc, void* clientData,
                                 audio::IOProcID* procID) override;
  audio::OSStatus destroyIOProcID(audio::AudioObjectID device, audio::IOProcID procID) override;
  audio::OSStatus deviceStart(audio::AudioObjectID device, audio::IOProcID procID) override;
  audio::OSStatus deviceStop(audio::AudioObjectID device, audio::IOProcID procID) override;

  // The rate of every tap's stream.
  static constexpr uint32_t kMixRate = 48000;

 private:
  struct Device;

  Device* findDevice(audio::AudioObjectID id);
  void stopDevice(Device& device);
  bool anyRunning() const;
  // On the mainloop thread: starts the reconnecting thread unless it already runs.
  void connectionLost();
  void reconnect();

  // First member: torn down after every stream.
  PulseConnection connection_;
  std::shared_ptr<audio::OutputClock> clock_;
  DebugLines debug_;
  std::map<audio::AudioObjectID, std::string> taps_;  // tap → its UUID
  std::map<audio::AudioObjectID, std::unique_ptr<Device>> devices_;
  audio::AudioObjectID nextId_ = 1;
  bool reconnecting_ = false;
  bool closing_ = false;
  std::thread reconnector_;
};

}  // namespace pavrel::pulse
