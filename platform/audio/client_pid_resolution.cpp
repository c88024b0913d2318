#include "audio/client_pid_resolution.h"

#include <limits>
#include <map>
#include <optional>

#include "audio/proc_facts.h"
#include "io/env_number.h"

namespace pavrel::audio {

namespace {

std::optional<int32_t> claimedPid(const ServerClient& client) {
  const auto pid = io::parseInt64(client.processId);
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*pid);
}

// One snapshot's questions to the view, each file read once at most.
class Resolver {
 public:
  explicit Resolver(ProcessView& view) : view_(view) {}

  ResolvedClient resolve(const ServerClient& client) {
    ResolvedClient resolved{client, std::nullopt, client.portalAppId};
    const auto claim = claimedPid(client);
    if (!claim || client.processBinary.empty()) return resolved;
    const auto pids = namespacePidsOf(*claim);
    bool sandboxed = pids.size() > 1;
    if (!pids.empty() && pids.back() == *claim && matches(*claim, client)) {
      resolved.pid = *claim;
    } else {
      resolved.pid = innerProcess(*claim, client);
      sandboxed = true;
    }
    if (resolved.pid && resolved.sandboxAppId.empty()) {
      resolved.sandboxAppId = sandboxAppId(*resolved.pid, sandboxed);
    }
    return resolved;
  }

 private:
  std::string text(int32_t pid, ProcFile file) {
    std::string content;
    return view_.read(pid, file, content).ok() ? content : std::string();
  }

  // Empty when the process cannot be read or has ended; just the pid on kernels without NSpid.
  std::vector<int32_t> namespacePidsOf(int32_t pid) {
    std::string status;
    // A sandbox's init whose parent was killed lingers as a zombie until the system reaps it.
    if (!view_.read(pid, ProcFile::Status, status).ok() || hasEnded(status)) return {};
    auto pids = namespacePids(status);
    if (pids.empty()) pids.push_back(pid);
    return pids;
  }

  bool matches(int32_t pid, const ServerClient& client) {
    const std::string comm = text(pid, ProcFile::Comm);
    const std::string_view name = std::string_view(comm).substr(0, comm.find('\n'));
    if (!runsBinary(client.processBinary, name, "") &&
        !runsBinary(client.processBinary, "", text(pid, ProcFile::Exe))) {
      return false;
    }
    return client.portalAppId.empty() ||
           flatpakAppId(text(pid, ProcFile::FlatpakInfo)) == client.portalAppId;
  }

  // The host pid of the one process in another pid namespace that calls itself `inner` and
  // matches the client.
  std::optional<int32_t> innerProcess(int32_t inner, const ServerClient& client) {
    if (!sandboxed_) {
      sandboxed_.emplace();
      for (const int32_t pid : view_.processesOfOtherPidNamespaces()) {
        const auto pids = namespacePidsOf(pid);
        if (pids.size() > 1) sandboxed_->emplace(pids.back(), pid);
      }
    }
    std::optional<int32_t> found;
    const auto [first, last] = sandboxed_->equal_range(inner);
    for (auto candidate = first; candidate != last; ++candidate) {
      if (!matches(candidate->second, client)) continue;
      if (found) return std::nullopt;  // two sandboxes alike: neither can be named
      found = candidate->second;
    }
    return found;
  }

  std::string sandboxAppId(int32_t pid, bool sandboxed) {
    if (sandboxed) {
      if (auto app = flatpakAppId(text(pid, ProcFile::FlatpakInfo)); !app.empty()) return app;
    }
    if (auto snap = snapNameFromLabel(text(pid, ProcFile::AppArmorLabel)); !snap.empty()) {
      return snap;
    }
    return snapNameFromCgroup(text(pid, ProcFile::Cgroup));
  }

  ProcessView& view_;
  // Innermost pid → host pid of every process in a pid namespace below ours, once walked.
  std::optional<std::multimap<int32_t, int32_t>> sandboxed_;
};

}  // namespace

std::vector<ResolvedClient> resolveClients(const std::vector<ServerClient>& clients,
                                           uint32_t ownClient, ProcessView& view,
                                           const std::vector<ResolvedClient>& previous) {
  std::map<uint32_t, const ResolvedClient*> known;
  for (const ResolvedClient& resolved : previous) known[resolved.client.index] = &resolved;
  Resolver resolver(view);
  std::vector<ResolvedClient> result;
  result.reserve(clients.size());
  for (const ServerClient& client : clients) {
    // Our own connection is a client too; it never streams, but it is no meeting either.
    if (client.index == ownClient) continue;
    const auto before = known.find(client.index);
    if (before != known.end() && before->second->client == client) {
      result.push_back(*before->second);
    } else {
      result.push_back(resolver.resolve(client));
    }
  }
  return result;
}

}  // namespace pavrel::audio
