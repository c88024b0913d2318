/*
 * Starts a program with posix_spawnp and collects what it writes while the caller goes on. Two
 * reader threads move bytes from the pipes into buffers guarded by mutex_ and notify changed_, and
 * the waits on output, lines and stream ends re-test their condition at each notification. The
 * exit is different: no thread watches for it, so it is recorded only when waitForExit or the
 * destructor polls waitpid. runCommand shows the full order: exit, end of streams, then the texts.
 */
#include "running_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace pavrel::e2e {

namespace {

// Going through a map makes a changed name replace the inherited entry instead of standing beside
// it. With HOME=/a inherited, the changes HOME=nullopt and LANG=C give a list without HOME and
// with one LANG=C.
std::vector<std::string> mergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

// The result points into texts, which must stay alive and unchanged until the spawn call is over;
// the closing null pointer marks the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Reads what is there; false once the descriptor reached its end (or failed) or `wake` fired.
bool readAvailable(int fd, int wake, std::string& chunk) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The wake descriptor is looked at before fd, so once it fired, bytes still in the pipe are
    // left unread.
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return false;
    break;
  }
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  // True with chunk left as it was: callers must clear chunk after using it, or the same bytes
  // would be added twice.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  chunk.assign(buffer, static_cast<size_t>(n));
  return true;
}

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

RunningProgram::RunningProgram(const Options& options) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps these descriptors out of spawned programs, where a stray write end would
  // hold back end of file; the copies dup2 makes as 1 and 2 do not carry the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Its own process group, so that a signal meant for the test runner does not reach it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals and the signal mask survive exec, so both are reset here; otherwise the
  // program would inherit whatever the test runner ignores or blocks.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);

  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = mergedEnvironment(options.env);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(env);
  startedAt_ = Clock::now();
  const int spawned = posix_spawnp(&pid_, argv.at(0).c_str(), &actions, &attributes,
                                   argvPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The readers see end of file only when no write end is open, so the parent gives up its own.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
  outputWake_ = eventfd(0, EFD_CLOEXEC);
  errorWake_ = eventfd(0, EFD_CLOEXEC);
  outputReader_ = std::thread([this, fd = outPipe[0]] { readOutput(fd); });
  errorReader_ = std::thread([this, fd = errPipe[0]] { readErrors(fd); });
}

RunningProgram::~RunningProgram() {
  // A zero limit still tries waitpid once, so a program that has already ended is collected
  // without a kill.
  if (!waitForExit(milliseconds(0))) {
    kill(pid_, SIGKILL);
    reap(0);
  }
  // A program that left a child holding its pipes would keep the readers waiting forever.
  const uint64_t one = 1;
  if (write(outputWake_, &one, sizeof one) < 0 || write(errorWake_, &one, sizeof one) < 0) {
    // Nothing better to do in a destructor; the threads end at the pipes' end instead.
  }
  if (outputReader_.joinable()) outputReader_.join();
  if (errorReader_.joinable()) errorReader_.join();
  // Only after the joins, because the readers poll these descriptors until they return.
  closeIfOpen(outputWake_);
  closeIfOpen(errorWake_);
}

void RunningProgram::readOutput(int fd) {
  std::string chunk;
  while (readAvailable(fd, outputWake_, chunk)) {
    if (chunk.empty()) continue;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    output_ += chunk;
    arrivals_.push_back({now, output_.size()});
    chunk.clear();
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  outputOpen_ = false;
  changed_.notify_all();
}

void RunningProgram::readErrors(int fd) {
  std::string chunk;
  while (readAvailable(fd, errorWake_, chunk)) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    partialLine_ += chunk;
    chunk.clear();
    // Lines completed by one read share one time. After ab, line feed, cd the line ab is stored
    // and cd waits in partialLine_.
    for (size_t end; (end = partialLine_.find('\n')) != std::string::npos;) {
      lines_.push_back(partialLine_.substr(0, end));
      lineTimes_.push_back(now);
      partialLine_.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  if (!partialLine_.empty()) {
    lines_.push_back(partialLine_);
    lineTimes_.push_back(Clock::now());
    partialLine_.clear();
  }
  errorsOpen_ = false;
  changed_.notify_all();
}

std::vector<RunningProgram::Arrival> RunningProgram::outputArrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

std::string RunningProgram::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

size_t RunningProgram::outputSize() const {
  std::lock_guard lock(mutex_);
  return output_.size();
}

// done runs with mutex_ held, so it must not call members that lock it, such as output(). At the
// limit the condition is tested a last time and that answer is returned.
bool RunningProgram::waitForOutput(const std::function<bool(std::string_view)>& done,
                                   milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(output_); });
}

bool RunningProgram::waitForOutputSize(size_t bytes, milliseconds timeout) {
  return waitForOutput([bytes](std::string_view out) { return out.size() >= bytes; }, timeout);
}

std::vector<std::string> RunningProgram::errorLines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string RunningProgram::errorText() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  return text + partialLine_;
}

std::optional<size_t> RunningProgram::waitForLine(
    const std::function<bool(const std::string&)>& match, milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Kept across wake-ups, so a line is given to match once, however often changed_ is notified.
  size_t checked = 0;
  std::optional<size_t> found;
  changed_.wait_for(lock, timeout, [&] {
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) {
        found = checked;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<size_t> RunningProgram::waitForLine(const std::string& exact, milliseconds timeout) {
  return waitForLine([&](const std::string& line) { return line == exact; }, timeout);
}

std::optional<size_t> RunningProgram::waitForLineStartingWith(const std::string& prefix,
                                                              milliseconds timeout) {
  return waitForLine([&](const std::string& line) { return line.starts_with(prefix); }, timeout);
}

Clock::time_point RunningProgram::lineTime(size_t index) const {
  std::lock_guard lock(mutex_);
  return lineTimes_.at(index);
}

void RunningProgram::sendSignal(int signal) {
  std::lock_guard lock(mutex_);
  // After the exit is recorded the pid has been reaped and may be given to another process.
  if (!exit_) kill(pid_, signal);
}

void RunningProgram::closeOutput() {
  const uint64_t one = 1;
  if (write(outputWake_, &one, sizeof one) != sizeof one) {
    throw std::runtime_error("cannot wake the output reader");
  }
  // The reader closes the pipe's read end on its way out, so once the join returns, further writes
  // by the program fail with SIGPIPE or EPIPE.
  if (outputReader_.joinable()) outputReader_.join();
}

bool RunningProgram::reap(int options) {
  int wstatus = 0;
  const pid_t done = waitpid(pid_, &wstatus, options);
  if (done != pid_) return false;
  ProgramExit result;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  std::lock_guard lock(mutex_);
  exit_ = result;
  changed_.notify_all();
  return true;
}

std::optional<ProgramExit> RunningProgram::waitForExit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (exit_) return exit_;
    }
    // Going round again returns the exit_ just stored; the check above comes first because waitpid
    // cannot deliver the same exit twice.
    if (reap(WNOHANG)) continue;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

bool RunningProgram::waitForEndOfStreams(milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return !outputOpen_ && !errorsOpen_; });
}

CommandResult runCommand(const RunningProgram::Options& options, milliseconds timeout) {
  RunningProgram program(options);
  CommandResult result;
  result.exit = program.waitForExit(timeout);
  // result.exit stays empty even though the second wait collects the exit, which is how the caller
  // recognises a kill.
  if (!result.exit) {
    program.sendSignal(SIGKILL);
    program.waitForExit(milliseconds(5000));
  }
  // Output can still sit in the pipes after the exit; the limit covers a surviving child that
  // keeps them open.
  program.waitForEndOfStreams(milliseconds(2000));
  result.out = program.output();
  result.err = program.errorText();
  return result;
}

}  // namespace pavrel::e2e
