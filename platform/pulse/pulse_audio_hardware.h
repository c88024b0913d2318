#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "audio/audio_hardware.h"
#include "pulse/pulse_connection.h"

namespace pavrel::pulse {

// Taps on the sound server: a tap is a record stream on the default sink's monitor, in
// float32 stereo at that sink's rate, delivered on the mainloop thread in IO cycles of about
// 10 ms.
//
// The stream is connected with PA_STREAM_DONT_MOVE and re-connected by this class: left
// movable, a stream on the monitor of a sink that goes away is "rescued" by the server onto
// the default source, usually the microphone. Instead, when the default sink changes or the
// stream is killed, the tap opens a new stream on the current default sink's monitor, with
// the same format, so IO cycles keep coming in the format the caller read. When the
// connection to the server is lost, a thread tries to connect again once a second and the
// taps resume on the default sink of the server that answers.
class PulseAudioHardware : public audio::AudioHardware {
 public:
  explicit PulseAudioHardware(ClientIdentity identity);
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

 private:
  struct Tap {
    std::string uuid;
    uint32_t rate = 0;
  };
  struct Device;

  Device* findDevice(audio::AudioObjectID id);
  // Connects if needed and reads the default sink: 0, or the status of the step that failed.
  int defaultSink(DeviceInfo& sink);
  int openStream(Device& device, const std::string& sinkName, const std::string& monitorName);
  void closeStream(Device& device);
  // Moves a running device to the current default sink's monitor unless it is there already.
  void followDefaultSink(audio::AudioObjectID id);
  void scheduleFollow(Device& device);
  bool anyRunning() const;
  // On the mainloop thread: starts the reconnecting thread unless it already runs.
  void connectionLost();
  void reconnect();
  static void onStreamState(pa_stream* stream, void* device);
  static void onStreamRead(pa_stream* stream, size_t bytes, void* device);

  // First member: torn down after every stream.
  PulseConnection connection_;
  std::map<audio::AudioObjectID, Tap> taps_;
  std::map<audio::AudioObjectID, std::unique_ptr<Device>> devices_;
  audio::AudioObjectID nextId_ = 1;
  bool reconnecting_ = false;
  bool closing_ = false;
  std::thread reconnector_;
};

}  // namespace pavrel::pulse
