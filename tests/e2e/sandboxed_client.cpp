/*
 * Runs programs inside namespaces of their own, through bwrap or unshare, and finds their
 * processes again from outside. The two start functions put the wrapper's arguments before the
 * program's, so the RunningProgram they return has the wrapper's pid, not the program's.
 * descendantNamed bridges that gap by searching /proc below such a pid, and sandboxUnavailable
 * tries out both wrappers.
 */
#include "sandboxed_client.h"

#include <dirent.h>

#include <fstream>
#include <map>
#include <thread>

namespace pavrel::e2e {

namespace {

using Env = decltype(RunningProgram::Options::env);

constexpr auto kCheckLimit = milliseconds(5000);

// A root of the system's /usr (Debian's merged /usr: /bin, /lib are links into it) and /etc.
std::vector<std::string> bwrapRoot() {
  return {"bwrap",     "--unshare-pid", "--die-with-parent",
          "--ro-bind", "/usr",          "/usr",
          "--symlink", "usr/lib",       "/lib",
          "--symlink", "usr/lib64",     "/lib64",
          "--symlink", "usr/bin",       "/bin",
          "--symlink", "usr/sbin",      "/sbin",
          "--ro-bind", "/etc",          "/etc",
          "--proc",    "/proc",         "--dev",
          "/dev"};
}

std::vector<std::string> unshareArgv() {
  // unshare itself stays outside the new pid namespace, so --fork is needed to put a child in it,
  // and --mount-proc makes /proc show that namespace's pids.
  return {"unshare", "--user",       "--map-root-user", "--pid",
          "--fork",  "--mount-proc", "--kill-child"};
}

std::string failure(const std::vector<std::string>& argv, const std::string& what) {
  const CommandResult result = runCommand({argv, {}, "/dev/null"}, kCheckLimit);
  if (result.succeeded()) return "";
  return what + " does not work here: " + (result.err.empty() ? "no message" : result.err);
}

// A snapshot: a process that ends before its status is read simply gets no entry.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> parentOf;
  DIR* proc = opendir("/proc");
  if (!proc) return parentOf;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0)
        parentOf[pid] = static_cast<pid_t>(std::atoi(line.c_str() + 5));
    }
  }
  closedir(proc);
  return parentOf;
}

std::string commOf(pid_t pid) {
  std::string comm;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
  return comm;
}

}  // namespace

std::string sandboxUnavailable() {
  auto bwrap = bwrapRoot();
  bwrap.push_back("true");
  auto unshare = unshareArgv();
  unshare.push_back("true");
  // An empty string means both work; unshare is tried only when bwrap passed, so the first failure
  // is the one reported.
  std::string why = failure(bwrap, "bwrap --unshare-pid (install bubblewrap)");
  if (why.empty()) why = failure(unshare, "unshare --user --pid (user namespaces)");
  return why;
}

std::unique_ptr<RunningProgram> startFlatpakLike(const std::string& serverDir,
                                                 const std::string& appId, const std::string& name,
                                                 const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const Env& env) {
  const std::string info = serverDir + "/" + name + ".flatpak-info";
  // The temporary stream closes at the end of this statement, so the file is written out before
  // bwrap binds it.
  std::ofstream(info) << "[Application]\nname=" << appId
                      << "\nruntime=runtime/org.freedesktop.Platform/x86_64/22.08\n";
  auto argv = bwrapRoot();
  const std::string app = "/app/bin/" + name;
  // serverDir keeps its path inside, so paths below it mean the same on both sides. The last app
  // ends bwrap's options and is the command to run.
  argv.insert(argv.end(), {"--bind", serverDir, serverDir, "--ro-bind", info, "/.flatpak-info",
                           "--ro-bind", program, app, app});
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<RunningProgram>(RunningProgram::Options{argv, env, "/dev/null"});
}

std::unique_ptr<RunningProgram> startInPidNamespace(const std::vector<std::string>& argv,
                                                    const Env& env) {
  auto full = unshareArgv();
  full.insert(full.end(), argv.begin(), argv.end());
  return std::make_unique<RunningProgram>(RunningProgram::Options{full, env, "/dev/null"});
}

std::optional<pid_t> descendantNamed(pid_t ancestor, const std::string& comm, milliseconds limit) {
  const auto end = Clock::now() + limit;
  // Looks at least once, even with a zero limit, and takes a new snapshot each round.
  do {
    const auto parentOf = parents();
    for (const auto& [pid, parent] : parentOf) {
      if (commOf(pid) != comm) continue;
      // Climbs from the parent, so the ancestor itself is not a match. With 102 under 101 under
      // 100 and ancestor 100, up goes 101, 100 and pid 102 is returned; a parent without an entry
      // gives 0 and ends the climb.
      for (pid_t up = parent; up > 1; up = parentOf.count(up) ? parentOf.at(up) : 0) {
        if (up == ancestor) return pid;
      }
    }
    std::this_thread::sleep_for(milliseconds(20));
  } while (Clock::now() < end);
  return std::nullopt;
}

}  // namespace pavrel::e2e
