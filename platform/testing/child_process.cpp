/*
 * Forks and executes a program with its output going to two in-memory files, polls until it ends
 * or the time limit passes, then reads the files back. As files, unlike pipes, do not fill up and
 * block the writer, nothing has to be read while the program runs.
 */
#include "testing/child_process.h"

#include "testing/fd_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace pavrel::testing {

ChildResult runChild(const ChildOptions& options) {
  ChildResult result;
  const int outFile = memfd_create("child-out", MFD_CLOEXEC);
  const int errFile = memfd_create("child-err", MFD_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    // The duplicates lack the close-on-exec flag, so they survive execv() while the original
    // descriptors close.
    dup2(outFile, 1);
    dup2(errFile, 2);
    for (const auto& [name, value] : options.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::vector<char*> argv;
    for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv() failed, which the caller sees as status 127. _exit() skips the
    // exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int wstatus = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child; the result then normally carries SIGKILL as its signal.
      waitpid(pid, &wstatus, 0);
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  result.out = readWholeFile(outFile);
  result.err = readWholeFile(errFile);
  close(outFile);
  close(errFile);
  return result;
}

}  // namespace pavrel::testing
