/*
 * Answers property queries about client processes and the default input device with what the sound
 * server reports. Asking for the size of the process list reads streams and clients from the
 * server, groups them into processes and stores the result; the list and each process's properties
 * are then served from that stored result, so the size has to be asked first and again for fresh
 * data. The default input and its running state are asked of the server on each call. Processes
 * and devices draw their ids from one counter, and the public calls work under the connection's
 * lock.
 */
#include "pulse/pulse_audio_object_model.h"

#include <algorithm>
#include <cstring>

#include "audio/system_process_view.h"

namespace pavrel::pulse {

using audio::AudioObjectID;
using audio::OSStatus;

namespace {

// State of one list request, passed to collect() as userdata. An error leaves complete false even
// if some entries have already arrived, so entries alone does not prove a full list.
template <typename Entry>
struct ListQuery {
  PulseConnection* connection;
  std::vector<Entry> entries;
  bool complete = false;
};

// A null list or a missing key gives an empty string; a std::string must not be built from the
// null that pa_proplist_gets returns.
std::string property(const pa_proplist* props, const char* key) {
  const char* value = props ? pa_proplist_gets(props, key) : nullptr;
  return value ? value : "";
}

audio::ServerClient clientEntry(const pa_client_info& info) {
  return {info.index, property(info.proplist, PA_PROP_APPLICATION_ID),
          property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
          property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID),
          property(info.proplist, "pipewire.access.portal.app_id")};
}

// Convert is a template argument so that each instance still has the plain function signature the
// C library calls. It has to copy what it needs, as info is valid only during the callback.
template <typename Info, typename Entry, Entry (*Convert)(const Info&)>
void collect(pa_context*, const Info* info, int eol, void* userdata) {
  auto* query = static_cast<ListQuery<Entry>*>(userdata);
  if (eol == 0 && info) query->entries.push_back(Convert(*info));
  if (eol > 0) query->complete = true;
  // Zero means an entry, positive the end, negative an error. The last two both wake the waiter,
  // since no more entries follow either.
  if (eol != 0) query->connection->signal();
}

// The client index is what ties a stream to its client when they are grouped.
audio::ServerStream playbackEntry(const pa_sink_input_info& info) {
  return {info.client, info.corked != 0};
}

audio::ServerStream recordEntry(const pa_source_output_info& info) {
  return {info.client, info.corked != 0};
}

// On entry size holds the room in data, on success the bytes written. A 4-byte value with room for
// 8 sets it to 4; with room for 2 the call fails and leaves both untouched.
OSStatus writeValue(const void* value, uint32_t bytes, uint32_t* size, void* data) {
  if (!size || !data || *size < bytes) return -PA_ERR_INVALID;
  std::memcpy(data, value, bytes);
  *size = bytes;
  return audio::kNoErr;
}

OSStatus writeFlag(bool flag, uint32_t* size, void* data) {
  const uint32_t value = flag ? 1 : 0;
  return writeValue(&value, sizeof value, size, data);
}

}  // namespace

PulseAudioObjectModel::PulseAudioObjectModel(ClientIdentity identity,
                                             std::unique_ptr<audio::ProcessView> processes)
    : processView_(processes ? std::move(processes) : std::make_unique<audio::SystemProcessView>()),
      connection_(std::move(identity), "pavrel-detect") {
  // A client's resolution holds while its connection does. Indices are the server's to reuse
  // (PipeWire does), and a new server starts them again: what was learnt of a client that left
  // must not pass to the next one given its index.
  connection_.setEventHandler(
      PA_SUBSCRIPTION_MASK_CLIENT,
      [this](pa_subscription_event_type_t type, uint32_t index) { forgetClient(type, index); });
  // Only the resolutions go; the last process list and its ids stay until the next successful
  // read.
  connection_.setLostHandler([this] { clients_.clear(); });
}

// New and changed clients keep their entry; only a removal drops it.
void PulseAudioObjectModel::forgetClient(pa_subscription_event_type_t type, uint32_t index) {
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) return;
  std::erase_if(clients_, [index](const audio::ResolvedClient& known) {
    return known.client.index == index;
  });
}

OSStatus PulseAudioObjectModel::getPropertyDataSize(AudioObjectID object,
                                                    const audio::PropertyAddress& address,
                                                    uint32_t* size) {
  if (object != audio::kAudioObjectSystemObject ||
      address.selector != audio::kAudioHardwarePropertyProcessObjectList) {
    return -PA_ERR_NOTSUPPORTED;
  }
  PulseConnection::Lock lock(connection_);
  if (const OSStatus status = readProcesses(); status != audio::kNoErr) return status;
  *size = static_cast<uint32_t>(processList_.size() * sizeof(AudioObjectID));
  return audio::kNoErr;
}

OSStatus PulseAudioObjectModel::getPropertyData(AudioObjectID object,
                                                const audio::PropertyAddress& address,
                                                uint32_t* size, void* data) {
  PulseConnection::Lock lock(connection_);
  if (object == audio::kAudioObjectSystemObject) {
    if (address.selector == audio::kAudioHardwarePropertyDefaultInputDevice) {
      return defaultInputDevice(size, data);
    }
    if (address.selector != audio::kAudioHardwarePropertyProcessObjectList) {
      return -PA_ERR_NOTSUPPORTED;
    }
    if (!size || (*size > 0 && !data)) return -PA_ERR_INVALID;
    // Whole ids only: with three in the list and room for two and a half, two are copied, size is
    // set to the bytes of two, and the call succeeds.
    const size_t fits = std::min<size_t>(*size / sizeof(AudioObjectID), processList_.size());
    if (fits > 0) std::memcpy(data, processList_.data(), fits * sizeof(AudioObjectID));
    *size = static_cast<uint32_t>(fits * sizeof(AudioObjectID));
    return audio::kNoErr;
  }
  if (address.selector == audio::kAudioDevicePropertyDeviceIsRunningSomewhere) {
    return deviceIsRunning(object, size, data);
  }
  return processProperty(object, address.selector, size, data);
}

OSStatus PulseAudioObjectModel::readProcesses() {
  if (const int status = connection_.connect(); status != 0) return status;
  pa_context* context = connection_.context();

  // Streams first, then clients: a client exists on the server before it names itself (until
  // then it is "Native client" with no binary nor pid), and it names itself before it can make a
  // stream. Listed in this order, every stream's client is read with the properties it made the
  // stream with; the other way round, a client read just before it named itself could come
  // with a stream made just after, and be reported as playing under no name.
  ListQuery<audio::ServerStream> playback{&connection_, {}};
  connection_.await(PulseOperation(pa_context_get_sink_input_info_list(
      context, collect<pa_sink_input_info, audio::ServerStream, playbackEntry>, &playback)));
  ListQuery<audio::ServerStream> record{&connection_, {}};
  connection_.await(PulseOperation(pa_context_get_source_output_info_list(
      context, collect<pa_source_output_info, audio::ServerStream, recordEntry>, &record)));
  ListQuery<audio::ServerClient> clients{&connection_, {}};
  connection_.await(PulseOperation(pa_context_get_client_info_list(
      context, collect<pa_client_info, audio::ServerClient, clientEntry>, &clients)));
  // Checked before any member is replaced, so a failed read leaves the previous list in place.
  if (!clients.complete || !playback.complete || !record.complete) {
    return connection_.lastError();
  }

  clients_ = audio::resolveClients(clients.entries, pa_context_get_index(context), *processView_,
                                   clients_);
  // The known ids go in and come back with the counter, which must be stored again because
  // defaultInputDevice() takes its ids from it too.
  auto grouped =
      audio::groupClientProcesses(clients_, playback.entries, record.entries, processIds_, nextId_);
  processList_.clear();
  processes_.clear();
  for (audio::ClientProcess& process : grouped.processes) {
    processList_.push_back(process.id);
    // The move happens in the assignment, after process.id has been read as the key.
    processes_[process.id] = std::move(process);
  }
  processIds_ = std::move(grouped.ids);
  nextId_ = grouped.nextId;
  return audio::kNoErr;
}

OSStatus PulseAudioObjectModel::processProperty(AudioObjectID object, uint32_t selector,
                                                uint32_t* size, void* data) {
  // An id that is not in the last list read is unknown here, even if an earlier list had it.
  const auto found = processes_.find(object);
  if (found == processes_.end()) return -PA_ERR_NOENTITY;
  const audio::ClientProcess& process = found->second;
  switch (selector) {
    case audio::kAudioProcessPropertyIsRunningInput:
      return writeFlag(process.input, size, data);
    case audio::kAudioProcessPropertyIsRunningOutput:
      return writeFlag(process.output, size, data);
    case audio::kAudioProcessPropertyPID:
      // A pid that could not be proven is no pid at all: never some other process's.
      if (!process.pid) return -PA_ERR_NOENTITY;
      return writeValue(&*process.pid, sizeof *process.pid, size, data);
    case audio::kAudioProcessPropertyBundleID:
      return audio::storeStringRef(process.bundle, size, data) ? audio::kNoErr : -PA_ERR_INVALID;
    default:
      return -PA_ERR_NOTSUPPORTED;
  }
}

OSStatus PulseAudioObjectModel::defaultInputDevice(uint32_t* size, void* data) {
  if (const int status = connection_.connect(); status != 0) return status;
  const auto server = connection_.serverInfo();
  if (!server) return connection_.lastError();
  // Having no default source is a success that reports the unknown object.
  AudioObjectID device = audio::kAudioObjectUnknown;
  if (!server->defaultSourceName.empty()) {
    // The counter advances only for a new name: at 7, a first source gets 7 and the counter
    // becomes 8; asking again for that source gives 7.
    auto [entry, added] = deviceIds_.try_emplace(server->defaultSourceName, nextId_);
    if (added) ++nextId_;
    device = entry->second;
  }
  return writeValue(&device, sizeof device, size, data);
}

// Knows only ids that defaultInputDevice() has handed out. The server is asked by name, so a
// source that returns under its old name keeps its id.
OSStatus PulseAudioObjectModel::deviceIsRunning(AudioObjectID object, uint32_t* size, void* data) {
  for (const auto& [name, id] : deviceIds_) {
    if (id != object) continue;
    if (const int status = connection_.connect(); status != 0) return status;
    const auto source = connection_.sourceInfo(name);
    // With the connection still ready, the source itself is gone; otherwise the connection's error
    // is the cause.
    if (!source) return connection_.ready() ? -PA_ERR_NOENTITY : connection_.lastError();
    return writeFlag(source->running, size, data);
  }
  return -PA_ERR_NOENTITY;
}

}  // namespace pavrel::pulse
