#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pavrel::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct ProgramExit {
  std::optional<int> status;  // exit status, when it exited
  std::optional<int> signal;  // the signal that ended it, when one did
};

// A program running beside the test, watched while it runs: its standard output is collected
// as bytes and its standard error as lines, each on its own thread, so that the program never
// blocks on a full pipe and the test can wait for what it expects with a time limit.
// The destructor kills the program if it still runs, so a failing test leaves nothing behind.
class RunningProgram {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is searched in PATH when it holds no slash
    std::map<std::string, std::optional<std::string>> env;  // set a value, nullopt unsets
    std::string stdinPath = "/dev/null";
  };

  explicit RunningProgram(const Options& options);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point startedAt() const { return startedAt_; }

  // Standard output so far.
  std::string output() const;
  size_t outputSize() const;
  // When each read of standard output returned, and the output's size after it.
  struct Arrival {
    Clock::time_point time;
    size_t size;
  };
  std::vector<Arrival> outputArrivals() const;
  // Waits until `done` holds for the output so far (it is called again after each read).
  bool waitForOutput(const std::function<bool(std::string_view)>& done, milliseconds timeout);
  bool waitForOutputSize(size_t bytes, milliseconds timeout);

  // Standard error lines so far (without their line feeds) and everything as one text.
  std::vector<std::string> errorLines() const;
  std::string errorText() const;
  // Waits for a line (among those already written, too) for which `match` holds, and returns
  // its index in errorLines().
  std::optional<size_t> waitForLine(const std::function<bool(const std::string&)>& match,
                                    milliseconds timeout);
  std::optional<size_t> waitForLine(const std::string& exact, milliseconds timeout);
  std::optional<size_t> waitForLineStartingWith(const std::string& prefix, milliseconds timeout);
  // When the line of that index was read.
  Clock::time_point lineTime(size_t index) const;

  void sendSignal(int signal);
  // Closes the test's end of the program's standard output, as a host that stops reading.
  void closeOutput();
  // Waits for the program to end; nullopt if it still runs at the limit.
  std::optional<ProgramExit> waitForExit(milliseconds timeout);
  // Waits until both output streams reached their end (everything written has been read).
  bool waitForEndOfStreams(milliseconds timeout);

 private:
  void readOutput(int fd);
  void readErrors(int fd);
  bool reap(int options);

  pid_t pid_ = -1;
  Clock::time_point startedAt_;
  int outputWake_ = -1;  // eventfds that tell a reader thread to stop
  int errorWake_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::vector<Arrival> arrivals_;
  bool outputOpen_ = true;
  bool errorsOpen_ = true;
  std::vector<std::string> lines_;
  std::vector<Clock::time_point> lineTimes_;
  std::string partialLine_;
  std::optional<ProgramExit> exit_;
  std::thread outputReader_;
  std::thread errorReader_;
};

// Runs a program to its end (killed at the limit) and returns its exit, standard output and
// standard error. For the short helper commands a test runs (pactl, readelf...).
struct CommandResult {
  std::optional<ProgramExit> exit;  // nullopt when it was killed at the limit
  std::string out;
  std::string err;
  bool succeeded() const { return exit && exit->status == 0; }
};
CommandResult runCommand(const RunningProgram::Options& options, milliseconds timeout);

}  // namespace pavrel::e2e
