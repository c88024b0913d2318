/*
 * Folds the sound server's clients into one entry per process, then marks which entries play or
 * record. The first pass gives each client a slot; the second follows each stream through its
 * client's index to that slot. No state survives a call: identifiers stay stable only if the
 * caller passes the returned ids and nextId back in.
 */
#include "audio/client_processes.h"

namespace pavrel::audio {

namespace {

const std::string& bundleOf(const ResolvedClient& resolved) {
  if (!resolved.sandboxAppId.empty()) return resolved.sandboxAppId;
  const ServerClient& client = resolved.client;
  return client.applicationId.empty() ? client.processBinary : client.applicationId;
}

}  // namespace

ClientProcesses groupClientProcesses(const std::vector<ResolvedClient>& clients,
                                     const std::vector<ServerStream>& playback,
                                     const std::vector<ServerStream>& record,
                                     const std::map<ProcessKey, AudioObjectID>& previousIds,
                                     AudioObjectID nextId) {
  ClientProcesses result;
  result.nextId = nextId;
  std::map<ProcessKey, size_t> slotOfKey;   // → position in result.processes
  std::map<uint32_t, size_t> slotOfClient;  // client index → position
  for (const ResolvedClient& resolved : clients) {
    // With a pid the index is fixed at 0, so clients 4 and 9 of pid 500 share a key.
    const ProcessKey key = resolved.pid ? ProcessKey{resolved.pid, 0}
                                        : ProcessKey{std::nullopt, resolved.client.index};
    const std::string& bundle = bundleOf(resolved);
    const auto [slot, added] = slotOfKey.try_emplace(key, result.processes.size());
    slotOfClient[resolved.client.index] = slot->second;
    if (!added) {
      std::string& kept = result.processes[slot->second].bundle;
      if (kept.empty()) kept = bundle;
      continue;
    }
    const auto known = previousIds.find(key);
    // Only keys seen now reach result.ids, so a process absent from one snapshot returns under a
    // new identifier.
    const AudioObjectID id = known != previousIds.end() ? known->second : result.nextId++;
    result.ids[key] = id;
    result.processes.push_back(ClientProcess{id, resolved.pid, false, false, bundle});
  }
  auto mark = [&](const std::vector<ServerStream>& streams, bool ClientProcess::*flag) {
    for (const ServerStream& stream : streams) {
      const auto slot = slotOfClient.find(stream.client);
      // Flags are only ever raised, so a corked stream cannot hide an uncorked one of the same
      // process.
      if (stream.corked || slot == slotOfClient.end()) continue;
      result.processes[slot->second].*flag = true;
    }
  };
  mark(playback, &ClientProcess::output);
  mark(record, &ClientProcess::input);
  return result;
}

}  // namespace pavrel::audio
