#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "running_program.h"
#include "signal_analysis.h"

namespace pavrel::e2e {

using Environment = std::map<std::string, std::optional<std::string>>;

// What every run of the capture tool starts from: none of the variables it reads, so that
// the test runner's own environment cannot change a result.
Environment cleanToolEnvironment();

// An environment whose sound server does not exist: a socket path in `dir` that nobody
// listens on, no autospawn, HOME and runtime folders in `dir`. A client fails to connect
// instead of reaching the user's server.
Environment unreachableServerEnvironment(const std::string& dir);

// A folder under the temporary directory, removed with everything in it at the end.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A private PulseAudio server started through tests/e2e/sound-server in a folder of its own,
// with the devices that script describes (speakers, headphones, micsink, micsink2). Stopped
// and removed on destruction; if the test process dies first, the script's watchdog does it.
class PrivateSoundServer {
 public:
  // Starts it; on failure returns null and says why in `error`.
  static std::unique_ptr<PrivateSoundServer> start(std::string& error);
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  const std::string& dir() const { return dir_.path(); }
  // The variables a client of this server needs.
  const Environment& clientEnvironment() const { return clientEnv_; }

  // Stops the server and starts it again in the same folder, as an update or a crash would;
  // returns false and says why in `error`.
  bool restart(std::string& error);
  // Runs pactl against this server.
  CommandResult pactl(const std::vector<std::string>& args) const;
  // Plays mono s16le samples at `rate` into `sink` (pacat, in real time); the returned program
  // ends when everything has been played, or is killed with it.
  std::unique_ptr<RunningProgram> play(const std::string& sink, const Samples& samples,
                                       int rate) const;
  // Starts the capture tool as the host would, against this server.
  std::unique_ptr<RunningProgram> startTool(const Environment& changes = {}) const;
  // Loads a loopback from `source` into `sink` with the given latency and linear gain;
  // returns false and says why in `error`.
  bool addLoopback(const std::string& source, const std::string& sink, int latencyMs, double gain,
                   std::string& error) const;

 private:
  PrivateSoundServer() = default;

  TemporaryDirectory dir_;
  Environment clientEnv_;
  bool running_ = false;
  mutable int files_ = 0;
};

// Base of the tests that need a server: one private server per test, so that tests can run
// in parallel.
class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  PrivateSoundServer& server() { return *server_; }

 private:
  std::unique_ptr<PrivateSoundServer> server_;
};

}  // namespace pavrel::e2e
