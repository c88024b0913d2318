#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio/audio_hardware.h"

namespace pavrel::audio {

// What the sound server tells of one of its clients (a connection), from its properties.
struct ServerClient {
  uint32_t index = 0;
  std::string applicationId;  // application.id
  std::string processBinary;  // application.process.binary
  std::string processId;      // application.process.id, as given
};

// One playback stream (sink input) or record stream (source output) and whose it is.
struct ServerStream {
  uint32_t client = 0;  // a client's index; any other value ties the stream to no one
  bool corked = false;
};

// A process using the sound server, as the detector's object model shows it.
struct ClientProcess {
  AudioObjectID id = 0;
  int32_t pid = 0;
  bool input = false;   // has an uncorked record stream
  bool output = false;  // has an uncorked playback stream
  std::string bundle;
};

struct ClientProcesses {
  std::vector<ClientProcess> processes;  // in the order of their first client
  std::map<int32_t, AudioObjectID> ids;  // pid → object, for the next snapshot
  AudioObjectID nextId = 0;              // the first identifier not handed out yet
};

// Groups the clients into processes by process id: the clients of one pid are one process,
// which runs input or output when any of its clients has such an uncorked stream. Left out:
// our own client (`ownClient`), clients without a readable 32-bit pid, and streams of no
// listed client. The bundle is a client's application.id, else its binary, the first
// non-empty one among the process's clients. A pid keeps its object from `previousIds`;
// a new pid gets `nextId` onwards, and a pid that is gone is forgotten.
ClientProcesses groupClientProcesses(const std::vector<ServerClient>& clients,
                                     const std::vector<ServerStream>& playback,
                                     const std::vector<ServerStream>& record, uint32_t ownClient,
                                     const std::map<int32_t, AudioObjectID>& previousIds,
                                     AudioObjectID nextId);

}  // namespace pavrel::audio
