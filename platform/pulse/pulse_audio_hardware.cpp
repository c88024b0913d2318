#include "pulse/pulse_audio_hardware.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>

namespace pavrel::pulse {

using audio::AudioObjectID;
using audio::OSStatus;

namespace {

constexpr pa_usec_t kIoCycle = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kFollowRetry = 250 * PA_USEC_PER_MSEC;
constexpr const char* kStreamName = "Pavrel System Audio";

}  // namespace

struct PulseAudioHardware::Device {
  PulseAudioHardware* owner = nullptr;
  AudioObjectID id = 0;
  pa_sample_spec spec{};
  audio::IOProcID procID = 0;
  audio::IOProc proc = nullptr;
  void* clientData = nullptr;
  bool running = false;
  pa_stream* stream = nullptr;
  std::string sinkName;
  pa_time_event* retry = nullptr;
};

// Names a device in callbacks that may outlive it: looked up again when they run.
struct DeviceRef {
  PulseAudioHardware* owner;
  AudioObjectID id;
  bool found = false;
};

PulseAudioHardware::PulseAudioHardware(ClientIdentity identity)
    : connection_(std::move(identity), "pavrel-tap-io") {
  connection_.setEventHandler(
      PA_SUBSCRIPTION_MASK_SERVER, [this](pa_subscription_event_type_t type, uint32_t) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) {
          return;
        }
        for (auto& [id, device] : devices_) {
          if (device->running) followDefaultSink(id);
        }
      });
  connection_.setLostHandler([this] { connectionLost(); });
}

PulseAudioHardware::~PulseAudioHardware() {
  {
    PulseConnection::Lock lock(connection_);
    closing_ = true;
    for (auto& [id, device] : devices_) closeStream(*device);
  }
  if (reconnector_.joinable()) reconnector_.join();
}

bool PulseAudioHardware::anyRunning() const {
  return std::any_of(devices_.begin(), devices_.end(),
                     [](const auto& entry) { return entry.second->running; });
}

void PulseAudioHardware::connectionLost() {
  if (reconnecting_ || closing_ || !anyRunning()) return;
  reconnecting_ = true;
  // A finished earlier attempt has released the lock already; joining it cannot block.
  if (reconnector_.joinable()) reconnector_.join();
  reconnector_ = std::thread([this] { reconnect(); });
}

void PulseAudioHardware::reconnect() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    PulseConnection::Lock lock(connection_);
    if (closing_ || !anyRunning()) {
      reconnecting_ = false;
      return;
    }
    // The failed streams still hold the old connection: let them go before replacing it.
    for (auto& [id, device] : devices_) closeStream(*device);
    if (connection_.connect() != 0) continue;
    for (auto& [id, device] : devices_) {
      if (device->running) followDefaultSink(id);
    }
    reconnecting_ = false;
    return;
  }
}

OSStatus PulseAudioHardware::createProcessTap(const audio::TapDescription& description,
                                              AudioObjectID* tap) {
  // A sink monitor hears everything and cannot leave anyone out or silence the speakers.
  if (!description.excludedProcesses.empty() || description.muteBehavior != 0 ||
      !description.stereoMixdown) {
    return -PA_ERR_NOTSUPPORTED;
  }
  PulseConnection::Lock lock(connection_);
  DeviceInfo sink;
  if (const int status = defaultSink(sink); status != 0) return status;
  const AudioObjectID id = nextId_++;
  taps_[id] = Tap{description.uuid, sink.rate};
  *tap = id;
  return audio::kNoErr;
}

OSStatus PulseAudioHardware::destroyProcessTap(AudioObjectID tap) {
  PulseConnection::Lock lock(connection_);
  return taps_.erase(tap) ? audio::kNoErr : -PA_ERR_NOENTITY;
}

OSStatus PulseAudioHardware::createAggregateDevice(
    const audio::AggregateDeviceDescription& description, AudioObjectID* device) {
  PulseConnection::Lock lock(connection_);
  if (description.tapUIDs.size() != 1) return -PA_ERR_INVALID;
  const Tap* tap = nullptr;
  for (const auto& [id, candidate] : taps_) {
    if (candidate.uuid == description.tapUIDs.front()) tap = &candidate;
  }
  if (!tap) return -PA_ERR_NOENTITY;
  auto created = std::make_unique<Device>();
  created->owner = this;
  created->id = nextId_++;
  created->spec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, tap->rate, 2};
  if (!pa_sample_spec_valid(&created->spec)) return -PA_ERR_INVALID;
  *device = created->id;
  devices_[created->id] = std::move(created);
  return audio::kNoErr;
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID id) {
  PulseConnection::Lock lock(connection_);
  Device* device = findDevice(id);
  if (!device) return -PA_ERR_NOENTITY;
  device->running = false;
  closeStream(*device);
  devices_.erase(id);
  return audio::kNoErr;
}

OSStatus PulseAudioHardware::getInputStreamFormat(AudioObjectID id,
                                                  audio::StreamDescription* format) {
  PulseConnection::Lock lock(connection_);
  const Device* device = findDevice(id);
  if (!device) return -PA_ERR_NOENTITY;
  const uint32_t bytesPerFrame = static_cast<uint32_t>(pa_frame_size(&device->spec));
  *format = audio::StreamDescription{
      .sampleRate = static_cast<double>(device->spec.rate),
      .formatID = audio::kAudioFormatLinearPCM,
      .formatFlags = audio::kAudioFormatFlagIsFloat | audio::kAudioFormatFlagIsPacked,
      .bytesPerPacket = bytesPerFrame,
      .framesPerPacket = 1,
      .bytesPerFrame = bytesPerFrame,
      .channelsPerFrame = device->spec.channels,
      .bitsPerChannel = 32,
  };
  return audio::kNoErr;
}

OSStatus PulseAudioHardware::createIOProcID(AudioObjectID id, audio::IOProc proc, void* clientData,
                                            audio::IOProcID* procID) {
  PulseConnection::Lock lock(connection_);
  Device* device = findDevice(id);
  if (!device) return -PA_ERR_NOENTITY;
  if (!proc || device->procID != 0) return -PA_ERR_INVALID;
  device->proc = proc;
  device->clientData = clientData;
  device->procID = nextId_++;
  *procID = device->procID;
  return audio::kNoErr;
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID id, audio::IOProcID procID) {
  PulseConnection::Lock lock(connection_);
  Device* device = findDevice(id);
  if (!device || device->procID != procID) return -PA_ERR_NOENTITY;
  device->running = false;
  closeStream(*device);
  device->proc = nullptr;
  device->clientData = nullptr;
  device->procID = 0;
  return audio::kNoErr;
}

OSStatus PulseAudioHardware::deviceStart(AudioObjectID id, audio::IOProcID procID) {
  PulseConnection::Lock lock(connection_);
  Device* device = findDevice(id);
  if (!device || device->procID != procID) return -PA_ERR_NOENTITY;
  if (device->running) return audio::kNoErr;
  DeviceInfo sink;
  if (const int status = defaultSink(sink); status != 0) return status;
  if (const int status = openStream(*device, sink.name, sink.monitorSourceName); status != 0) {
    return status;
  }
  if (const int status = connection_.awaitStreamReady(device->stream); status != 0) {
    closeStream(*device);
    return status;
  }
  device->running = true;
  return audio::kNoErr;
}

OSStatus PulseAudioHardware::deviceStop(AudioObjectID id, audio::IOProcID procID) {
  PulseConnection::Lock lock(connection_);
  Device* device = findDevice(id);
  if (!device || device->procID != procID) return -PA_ERR_NOENTITY;
  device->running = false;
  closeStream(*device);
  return audio::kNoErr;
}

int PulseAudioHardware::defaultSink(DeviceInfo& sink) {
  if (const int status = connection_.connect(); status != 0) return status;
  const auto server = connection_.serverInfo();
  if (!server) return connection_.lastError();
  const auto found = connection_.sinkInfo(server->defaultSinkName);
  if (!found) return connection_.ready() ? -PA_ERR_NOENTITY : connection_.lastError();
  sink = *found;
  return 0;
}

PulseAudioHardware::Device* PulseAudioHardware::findDevice(AudioObjectID id) {
  const auto found = devices_.find(id);
  return found == devices_.end() ? nullptr : found->second.get();
}

int PulseAudioHardware::openStream(Device& device, const std::string& sinkName,
                                   const std::string& monitorName) {
  closeStream(device);
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  device.stream = pa_stream_new(connection_.context(), kStreamName, &device.spec, &map);
  if (!device.stream) return connection_.lastError();
  device.sinkName = sinkName;
  pa_stream_set_state_callback(device.stream, onStreamState, &device);
  pa_stream_set_read_callback(device.stream, onStreamRead, &device);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kIoCycle, &device.spec));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(device.stream, monitorName.c_str(), &attr, flags) < 0) {
    const int status = connection_.lastError();
    closeStream(device);
    return status;
  }
  return 0;
}

void PulseAudioHardware::closeStream(Device& device) {
  if (device.retry) {
    connection_.api()->time_free(device.retry);
    device.retry = nullptr;
  }
  releaseStream(device.stream);
}

void PulseAudioHardware::followDefaultSink(AudioObjectID id) {
  auto* ref = new DeviceRef{this, id};
  pa_operation* operation = pa_context_get_server_info(
      connection_.context(),
      [](pa_context* context, const pa_server_info* info, void* userdata) {
        auto* serverRef = static_cast<DeviceRef*>(userdata);
        Device* device = serverRef->owner->findDevice(serverRef->id);
        const bool current = device && info && info->default_sink_name &&
                             device->sinkName == info->default_sink_name && device->stream &&
                             PA_STREAM_IS_GOOD(pa_stream_get_state(device->stream));
        if (!device || !device->running || !info || !info->default_sink_name || current) {
          delete serverRef;
          return;
        }
        pa_operation* next = pa_context_get_sink_info_by_name(
            context, info->default_sink_name,
            [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
              auto* sinkRef = static_cast<DeviceRef*>(data);
              Device* target = sinkRef->owner->findDevice(sinkRef->id);
              if (eol != 0) {
                // The default sink went away before we got to it: look again shortly.
                if (!sinkRef->found && target && target->running) {
                  sinkRef->owner->scheduleFollow(*target);
                }
                delete sinkRef;
                return;
              }
              sinkRef->found = true;
              if (!target || !target->running || !sink || !sink->monitor_source_name) return;
              if (sinkRef->owner->openStream(*target, sink->name, sink->monitor_source_name) != 0) {
                sinkRef->owner->scheduleFollow(*target);
              }
            },
            serverRef);
        if (next) {
          pa_operation_unref(next);
        } else {
          delete serverRef;
        }
      },
      ref);
  if (operation) {
    pa_operation_unref(operation);
  } else {
    delete ref;
  }
}

void PulseAudioHardware::scheduleFollow(Device& device) {
  if (device.retry || !connection_.ready()) return;
  device.retry = pa_context_rttime_new(
      connection_.context(), pa_rtclock_now() + kFollowRetry,
      [](pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
        auto* target = static_cast<Device*>(userdata);
        api->time_free(event);
        target->retry = nullptr;
        if (target->running) target->owner->followDefaultSink(target->id);
      },
      &device);
}

void PulseAudioHardware::onStreamState(pa_stream* stream, void* userdata) {
  auto* device = static_cast<Device*>(userdata);
  device->owner->connection_.signal();
  // Killed, or its sink went away: find the default sink again after a short pause, so that
  // a server still settling its new default is not asked in a tight loop.
  if (pa_stream_get_state(stream) == PA_STREAM_FAILED && device->running) {
    device->owner->scheduleFollow(*device);
  }
}

void PulseAudioHardware::onStreamRead(pa_stream* stream, size_t, void* userdata) {
  auto* device = static_cast<Device*>(userdata);
  readFragments(stream, device->spec.channels, [device](const audio::AudioBuffer& buffer) {
    if (device->proc) device->proc(device->id, {&buffer, 1}, device->clientData);
  });
}

}  // namespace pavrel::pulse
