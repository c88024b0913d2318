#pragma once

#include <cstddef>
#include <string>

#include "audio/client_pid_resolution.h"

namespace pavrel::audio {

// The Linux backend of ProcessView: /proc of the namespace we run in. Every file is read with
// a size limit; a process's /.flatpak-info is opened so that nothing its sandbox put there
// (a link, a device, a pipe) leads anywhere but to a regular file inside that sandbox.
class SystemProcessView : public ProcessView {
 public:
  std::vector<int32_t> processesOfOtherPidNamespaces() override;
  Status read(int32_t pid, ProcFile file, std::string& text) override;
};

// Reads the regular file `name` (one path component) in the folder `dirFd`, following no
// symbolic link, opening nothing that is not a regular file, and refusing one larger than
// `limit` bytes.
Status readRegularFileIn(int dirFd, const char* name, size_t limit, std::string& text);

}  // namespace pavrel::audio
