#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/client_processes.h"
#include "error.h"

namespace pavrel::audio {

// The files of a process that the resolution reads.
enum class ProcFile {
  Status,         // /proc/<pid>/status, for NSpid
  Comm,           // /proc/<pid>/comm
  Exe,            // where /proc/<pid>/exe points
  AppArmorLabel,  // /proc/<pid>/attr/apparmor/current, else attr/current
  Cgroup,         // /proc/<pid>/cgroup
  FlatpakInfo,    // /.flatpak-info in the process's own root
};

// The processes of the system as /proc of our pid namespace shows them.
class ProcessView {
 public:
  virtual ~ProcessView() = default;
  // The processes that may live in a pid namespace other than ours (every one whose namespace
  // cannot be told without reading its status, too): one pass over /proc.
  virtual std::vector<int32_t> processesOfOtherPidNamespaces() = 0;
  // One file of a process, or why it cannot be read.
  virtual Status read(int32_t pid, ProcFile file, std::string& text) = 0;
};

// Checks each client's claimed pid (our own client left out), in the clients' order:
// - the claim stands when that process exists in our namespace and runs the binary the client
//   names (its comm or its exe's name);
// - else, it is the pid inside a sandbox: the one process of another pid namespace whose
//   innermost pid is the claim and that runs that binary gives its host pid;
// - where the server names a Flatpak app, the process must be in a sandbox naming it too.
// Otherwise the pid stays unknown: a claim never names some other process. Without a binary
// nothing can be checked. /proc is walked at most once a call, only when a claim does not
// check out. A client listed in `previous` with the same properties keeps that answer.
// The sandbox app id is the server's Flatpak app id, else that of the resolved process: its
// Flatpak's /.flatpak-info (only a process in a pid namespace of its own, as Flatpak starts
// every app), else its Snap (AppArmor label, else cgroup).
std::vector<ResolvedClient> resolveClients(const std::vector<ServerClient>& clients,
                                           uint32_t ownClient, ProcessView& view,
                                           const std::vector<ResolvedClient>& previous);

}  // namespace pavrel::audio
