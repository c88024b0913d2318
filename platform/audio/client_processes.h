#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_hardware.h"

namespace pavrel::audio {

// What the sound server tells of one of its clients (a connection), from its properties. All of
// it is what the client or the server says, not proof.
struct ServerClient {
  uint32_t index = 0;
  std::string applicationId;  // application.id
  std::string processBinary;  // application.process.binary
  std::string processId;      // application.process.id, as given
  std::string portalAppId;    // pipewire.access.portal.app_id: PipeWire's word for a Flatpak
  bool operator==(const ServerClient&) const = default;
};

// A client with its claims checked against the processes of the system (resolveClients).
struct ResolvedClient {
  ServerClient client;
  std::optional<int32_t> pid;  // the host pid of the process behind it, when proven
  std::string sandboxAppId;    // Flatpak app id or Snap name, when it runs in one
};

// One playback stream (sink input) or record stream (source output) and whose it is.
struct ServerStream {
  uint32_t client = 0;  // a client's index; any other value ties the stream to no one
  bool corked = false;
};

// A process using the sound server, as the detector's object model shows it.
struct ClientProcess {
  AudioObjectID id = 0;
  std::optional<int32_t> pid;
  bool input = false;   // has an uncorked record stream
  bool output = false;  // has an uncorked playback stream
  std::string bundle;
};

// What a process object stands for: a resolved pid, or the one client whose pid is unknown.
struct ProcessKey {
  std::optional<int32_t> pid;
  uint32_t client = 0;  // only when there is no pid
  auto operator<=>(const ProcessKey&) const = default;
};

struct ClientProcesses {
  std::vector<ClientProcess> processes;     // in the order of their first client
  std::map<ProcessKey, AudioObjectID> ids;  // for the next snapshot
  AudioObjectID nextId = 0;                 // the first identifier not handed out yet
};

// Groups the clients into processes: the clients of one resolved pid are one process; a client
// without one is a process of its own, so that two sandboxed apps that both call themselves
// pid 2 never merge. A process runs input or output when any of its clients has such an
// uncorked stream; streams of no listed client are ignored. The bundle is a client's sandbox
// app id, else its application.id, else its binary: the first non-empty one among the process's
// clients. A process keeps its object from `previousIds`; a new one gets `nextId` onwards, and
// one that is gone is forgotten.
ClientProcesses groupClientProcesses(const std::vector<ResolvedClient>& clients,
                                     const std::vector<ServerStream>& playback,
                                     const std::vector<ServerStream>& record,
                                     const std::map<ProcessKey, AudioObjectID>& previousIds,
                                     AudioObjectID nextId);

}  // namespace pavrel::audio
