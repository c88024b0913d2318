#include "audio/client_processes.h"

#include <limits>
#include <optional>

#include "io/env_number.h"

namespace pavrel::audio {

namespace {

std::optional<int32_t> processId(const ServerClient& client) {
  const auto pid = io::parseInt64(client.processId);
  if (!pid || *pid < std::numeric_limits<int32_t>::min() ||
      *pid > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*pid);
}

}  // namespace

ClientProcesses groupClientProcesses(const std::vector<ServerClient>& clients,
                                     const std::vector<ServerStream>& playback,
                                     const std::vector<ServerStream>& record, uint32_t ownClient,
                                     const std::map<int32_t, AudioObjectID>& previousIds,
                                     AudioObjectID nextId) {
  ClientProcesses result;
  result.nextId = nextId;
  std::map<int32_t, size_t> slotOfPid;      // pid → position in result.processes
  std::map<uint32_t, size_t> slotOfClient;  // client index → position
  for (const ServerClient& client : clients) {
    // Our own connection is a client too; it never streams, but it is no meeting either.
    if (client.index == ownClient) continue;
    const auto pid = processId(client);
    if (!pid) continue;
    const std::string& bundle =
        client.applicationId.empty() ? client.processBinary : client.applicationId;
    const auto [slot, added] = slotOfPid.try_emplace(*pid, result.processes.size());
    slotOfClient[client.index] = slot->second;
    if (!added) {
      std::string& kept = result.processes[slot->second].bundle;
      if (kept.empty()) kept = bundle;
      continue;
    }
    const auto known = previousIds.find(*pid);
    const AudioObjectID id = known != previousIds.end() ? known->second : result.nextId++;
    result.ids[*pid] = id;
    result.processes.push_back(ClientProcess{id, *pid, false, false, bundle});
  }
  auto mark = [&](const std::vector<ServerStream>& streams, bool ClientProcess::*flag) {
    for (const ServerStream& stream : streams) {
      const auto slot = slotOfClient.find(stream.client);
      if (stream.corked || slot == slotOfClient.end()) continue;
      result.processes[slot->second].*flag = true;
    }
  };
  mark(playback, &ClientProcess::output);
  mark(record, &ClientProcess::input);
  return result;
}

}  // namespace pavrel::audio
