#include "pulse/pulse_audio_hardware.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/output_clock.h"
#include "audio/sink_input_monitors.h"
#include "audio/system_mix.h"
#include "pulse/pulse_monitor_server.h"
#include "pulse/sink_latency_anchors.h"

namespace pavrel::pulse {

using audio::AudioObjectID;
using audio::OSStatus;

namespace {

constexpr uint32_t kChannels = 2;

}  // namespace

// One aggregate device. While it runs, its monitors feed its mix on the mainloop thread and
// the process's clock renders the mix into IO cycles; the mix has a lock of its own so that the
// clock never waits for the mainloop's lock, only (briefly) for a late stream's fragments.
struct PulseAudioHardware::Device : audio::SinkInputMonitors::Listener {
  using Clock = std::chrono::steady_clock;

  Device(std::shared_ptr<audio::InputDrifts> drifts, std::shared_ptr<audio::InputStalls> stalls)
      : mix(audio::tenMillisecondCycles(kMixRate, kChannels), std::move(drifts),
            std::move(stalls)) {}

  AudioObjectID id = 0;
  audio::IOProcID procID = 0;
  audio::IOProc proc = nullptr;
  void* clientData = nullptr;
  bool running = false;
  PulseAudioHardware::DebugLines debug;  // may be called on the clock's thread

  std::mutex mixLock;
  std::condition_variable delivered;  // a stream pushed or closed
  audio::SystemMix mix;
  std::vector<float> cycle = std::vector<float>(mix.cycleSamples());
  std::unique_ptr<SinkLatencyAnchors> anchors;
  std::unique_ptr<PulseMonitorServer> monitorServer;
  std::unique_ptr<audio::SinkInputMonitors> monitors;  // released before its server
  std::optional<audio::OutputClock::Token> listener;
  // Under mixLock: when the last cycle read fell due. Its time on the clock, not when it was
  // read: a cycle that waited for a late input must not shift every input's measure of delay.
  Clock::time_point lastRender;

  // Under mixLock: how far the clock has gone since the last cycle read, in frames.
  double framesSinceCycle() const {
    const std::chrono::duration<double> since = Clock::now() - lastRender;
    return std::max(0.0, since.count() * kMixRate);
  }

  void opened(uint32_t sinkInput) override {
    std::lock_guard lock(mixLock);
    mix.addInput(sinkInput);
  }
  void played(uint32_t sinkInput, std::span<const float> frames) override {
    {
      std::lock_guard lock(mixLock);
      mix.push(sinkInput, frames, framesSinceCycle());
    }
    delivered.notify_one();
  }
  void closed(uint32_t sinkInput) override {
    {
      std::lock_guard lock(mixLock);
      mix.removeInput(sinkInput);
    }
    delivered.notify_one();
  }

  // On the clock thread.
  void deliverCycle(const audio::OutputClock::Cycle& due) {
    {
      std::unique_lock lock(mixLock);
      const Clock::time_point woke = Clock::now();
      mix.cycleFellDue(audio::OutputClock::behind(due, lastRender, woke));
      delivered.wait_until(lock, due.due + audio::OutputClock::kLateWait,
                           [this] { return !mix.anyInputLate(); });
      const uint64_t stepsBack = mix.stepsBack();
      mix.render(cycle);
      lastRender = due.due;
      if (mix.stepsBack() != stepsBack && debug) {
        const std::chrono::duration<double, std::milli> behind = woke - due.due;
        debug("system mix: a stream held the clock back " +
              std::to_string(std::lround(behind.count())) +
              " ms for good; it primes again with a larger margin");
      }
    }
    const audio::AudioBuffer buffer{kChannels, static_cast<uint32_t>(cycle.size() * sizeof(float)),
                                    cycle.data()};
    proc(id, {&buffer, 1}, {audio::OutputClock::sampleTime(due.index, kMixRate)}, clientData);
  }
};

namespace {

void passOn(audio::SinkInputMonitors& monitors, pa_subscription_event_type_t type, uint32_t index) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    monitors.serverChanged();
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      monitors.sinkInputRemoved(index);
    } else {
      monitors.sinkInputChanged(index);
    }
  }
}

}  // namespace

PulseAudioHardware::PulseAudioHardware(ClientIdentity identity,
                                       std::shared_ptr<audio::OutputClock> clock, DebugLines debug)
    : connection_(std::move(identity), "pavrel-tap-io"),
      clock_(std::move(clock)),
      debug_(std::move(debug)) {
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT);
  connection_.setEventHandler(mask, [this](pa_subscription_event_type_t type, uint32_t index) {
    for (auto& [id, device] : devices_) {
      if (device->anchors) device->anchors->handleEvent(type, index);
      if (device->monitors) passOn(*device->monitors, type, index);
    }
  });
  connection_.setLostHandler([this] { connectionLost(); });
}

PulseAudioHardware::~PulseAudioHardware() {
  {
    PulseConnection::Lock lock(connection_);
    closing_ = true;
    for (auto& [id, device] : devices_) stopDevice(*device);
  }
  if (reconnector_.joinable()) reconnector_.join();
}

bool PulseAudioHardware::anyRunning() const {
  return std::any_of(devices_.begin(), devices_.end(),
                     [](const auto& entry) { return entry.second->running; });
}

void PulseAudioHardware::connectionLost() {
  // The cycles go on, silent, while the server is away.
  for (auto& [id, device] : devices_) {
    if (device->anchors) device->anchors->closeAll();
    if (device->monitors) device->monitors->closeAll();
  }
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
    if (connection_.connect() != 0) continue;
    for (auto& [id, device] : devices_) {
      if (device->anchors) device->anchors->refreshAll();
      if (device->monitors) device->monitors->refreshAll();
    }
    reconnecting_ = false;
    return;
  }
}

OSStatus PulseAudioHardware::createProcessTap(const audio::TapDescription& description,
                                              AudioObjectID* tap) {
  // The mix hears every application and cannot leave anyone out or silence the speakers.
  if (!description.excludedProcesses.empty() || description.muteBehavior != 0 ||
      !description.stereoMixdown) {
    return -PA_ERR_NOTSUPPORTED;
  }
  PulseConnection::Lock lock(connection_);
  if (const int status = connection_.connect(); status != 0) return status;
  // A server without a single sink has nothing to tap; starting anyway would report success
  // for a capture that cannot hear anything. Sinks that come and go later are followed.
  const auto server = connection_.serverInfo();
  if (!server) return connection_.lastError();
  if (!connection_.sinkInfo(server->defaultSinkName)) {
    return connection_.ready() ? -PA_ERR_NOENTITY : connection_.lastError();
  }
  const AudioObjectID id = nextId_++;
  taps_[id] = description.uuid;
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
  const bool known = std::any_of(taps_.begin(), taps_.end(), [&](const auto& tap) {
    return tap.second == description.tapUIDs.front();
  });
  if (!known) return -PA_ERR_NOENTITY;
  auto created = std::make_unique<Device>(clock_->drifts(), clock_->stalls());
  created->id = nextId_++;
  *device = created->id;
  devices_[created->id] = std::move(created);
  return audio::kNoErr;
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID id) {
  PulseConnection::Lock lock(connection_);
  Device* device = findDevice(id);
  if (!device) return -PA_ERR_NOENTITY;
  stopDevice(*device);
  devices_.erase(id);
  return audio::kNoErr;
}

OSStatus PulseAudioHardware::getInputStreamFormat(AudioObjectID id,
                                                  audio::StreamDescription* format) {
  PulseConnection::Lock lock(connection_);
  if (!findDevice(id)) return -PA_ERR_NOENTITY;
  constexpr uint32_t kBytesPerFrame = kChannels * sizeof(float);
  *format = audio::StreamDescription{
      .sampleRate = static_cast<double>(kMixRate),
      .formatID = audio::kAudioFormatLinearPCM,
      .formatFlags = audio::kAudioFormatFlagIsFloat | audio::kAudioFormatFlagIsPacked,
      .bytesPerPacket = kBytesPerFrame,
      .framesPerPacket = 1,
      .bytesPerFrame = kBytesPerFrame,
      .channelsPerFrame = kChannels,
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
  stopDevice(*device);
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
  if (const int status = connection_.connect(); status != 0) return status;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kMixRate, kChannels};
  device->debug = debug_;
  device->anchors = std::make_unique<SinkLatencyAnchors>(connection_);
  device->anchors->refreshAll();
  device->monitorServer = std::make_unique<PulseMonitorServer>(connection_, spec);
  device->monitors = std::make_unique<audio::SinkInputMonitors>(*device->monitorServer, kChannels,
                                                                kMixRate, *device, debug_);
  device->monitorServer->setClient(*device->monitors);
  device->monitors->refreshAll();
  // The clock's listeners never take the connection's lock, so leaving the clock under that lock
  // is safe.
  device->listener =
      clock_->addListener([device](const auto& cycle) { device->deliverCycle(cycle); });
  device->running = true;
  // Armed before the caller says it is ready: a player that starts right after is rendered in
  // small steps and heard from its first fragment.
  while (connection_.ready() && (device->anchors->settling() || device->monitors->settling())) {
    connection_.wait();
  }
  return audio::kNoErr;
}

OSStatus PulseAudioHardware::deviceStop(AudioObjectID id, audio::IOProcID procID) {
  PulseConnection::Lock lock(connection_);
  Device* device = findDevice(id);
  if (!device || device->procID != procID) return -PA_ERR_NOENTITY;
  stopDevice(*device);
  return audio::kNoErr;
}

void PulseAudioHardware::stopDevice(Device& device) {
  device.running = false;
  if (device.listener) clock_->removeListener(*device.listener);
  device.listener.reset();
  device.monitors.reset();
  device.monitorServer.reset();
  device.anchors.reset();
}

PulseAudioHardware::Device* PulseAudioHardware::findDevice(AudioObjectID id) {
  const auto found = devices_.find(id);
  return found == devices_.end() ? nullptr : found->second.get();
}

}  // namespace pavrel::pulse
