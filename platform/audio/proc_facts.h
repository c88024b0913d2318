#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Readers of what /proc and a sandbox tell of a process. The texts come from other processes
// (a sandbox's /.flatpak-info is written by whoever made the sandbox): anything malformed
// reads as nothing.
namespace pavrel::audio {

// The NSpid field of /proc/<pid>/status: the process's pid in each pid namespace from ours
// inward, the last one being what the process calls itself. Empty without a well-formed line
// (kernels before 4.1 have none).
std::vector<int32_t> namespacePids(std::string_view status);

// Whether the State field of /proc/<pid>/status says the process has ended (a zombie).
bool hasEnded(std::string_view status);

// `name` in the [Application] group of a /.flatpak-info, when it is a valid Flatpak app id
// (reverse-DNS, ASCII letters, digits, '_' and '-', at most 255 bytes); else empty.
std::string flatpakAppId(std::string_view info);

// The snap's name in an AppArmor label such as "snap.zoom-client.zoom-client (enforce)", or in
// the first cgroup path of /proc/<pid>/cgroup holding a part "snap.<name>.<app>...". Empty
// when there is none.
std::string snapNameFromLabel(std::string_view label);
std::string snapNameFromCgroup(std::string_view cgroup);

// Whether a process runs `binary`: its comm (which the kernel cuts at 15 bytes) or the file
// name of its exe path (as readlink gives it, " (deleted)" after an update) names it.
bool runsBinary(std::string_view binary, std::string_view comm, std::string_view exePath);

}  // namespace pavrel::audio
