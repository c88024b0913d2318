#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "running_program.h"

namespace pavrel::e2e {

// Why clients cannot be started in pid namespaces here (no bwrap, no user namespaces), to
// skip the tests that need them; empty when they can. Both ways work as root and as a user
// where the kernel allows unprivileged user namespaces.
std::string sandboxUnavailable();

// Starts `program` with `args` as a Flatpak app would run: `bwrap --unshare-pid` over the
// system's /usr, with `serverDir` (the sound server's folder) shared, a /.flatpak-info naming
// `appId` (written into `serverDir`), and the program as /app/bin/<name>, so that its comm and
// binary are `name`. Inside, bwrap is pid 1 and the app pid 2.
std::unique_ptr<RunningProgram> startFlatpakLike(const std::string& serverDir,
                                                 const std::string& appId, const std::string& name,
                                                 const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const decltype(RunningProgram::Options::env)& env);

// Starts `argv` as pid 1 of a new pid namespace: `unshare --user --map-root-user --pid --fork
// --mount-proc`.
std::unique_ptr<RunningProgram> startInPidNamespace(
    const std::vector<std::string>& argv, const decltype(RunningProgram::Options::env)& env);

// The host pid of the first descendant of `ancestor` whose comm is `comm`, once it runs
// (waiting up to `limit`).
std::optional<pid_t> descendantNamed(pid_t ancestor, const std::string& comm, milliseconds limit);

}  // namespace pavrel::e2e
