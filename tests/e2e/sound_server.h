#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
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

// The sound servers the programs meet on Linux desktops: PulseAudio itself, or PipeWire with
// its pulse server (pipewire + wireplumber + pipewire-pulse).
enum class ServerKind { PulseAudio, PipeWire };

// "PulseAudio" or "PipeWire".
const char* serverName(ServerKind kind);
// How GoogleTest prints the parameter.
inline void PrintTo(ServerKind kind, std::ostream* out) {
  *out << serverName(kind);
}
// The value of tests/e2e/sound-server's --server option for it.
const char* serverOption(ServerKind kind);
// Why tests cannot run on that server here (PipeWire's programs are missing), to skip them;
// empty when they can. CI has both servers, a developer's machine may lack PipeWire. Without
// PulseAudio the tests fail, as they always did.
std::string serverUnavailable(ServerKind kind);

// Names the instances of a suite run on every server: Suite.Test/PulseAudio, Suite.Test/PipeWire.
struct ServerKindName {
  std::string operator()(const ::testing::TestParamInfo<ServerKind>& info) const {
    return serverName(info.param);
  }
};

class PrivateSoundServer;

// A microphone with a clock of its own, as a headset's runs 10-300 ppm away from the
// computer's: a source "driftmic" (s16le, 48000 Hz, mono) reading a FIFO, made the default
// source and fed by a thread of the test process with 48000 x (1 + ppm / 10^6) samples per
// second of the steady clock, in 1 ms blocks. On PulseAudio it is module-pipe-source, which
// takes what comes in when it comes; on PipeWire pavrel_clocked_pipe_source, a source that
// drives its part of the graph a cycle at a time, each when its last sample is due on the
// writer's clock (PipeWire's own pipe source keeps the graph's clock). Silence, but for a burst
// of a tone at each of the given instants: its first sample is the one due at that instant. Its
// samples are due whether anybody records or not; what the server does not take is dropped
// beyond 1 s, as a sound card overwrites what nobody read (a PulseAudio held up for a moment
// reads its buffer late and loses nothing; PipeWire's clocked source goes on starting cycles
// meanwhile, and may lose some). Stops and unloads its source on destruction; the server must
// outlive it.
class DriftingMicrophone {
 public:
  static constexpr int kRate = 48000;
  struct Options {
    double ppm = 0;
    std::vector<Clock::time_point> bursts;  // in order
    double frequency = 2500;
    double burstSeconds = 0.06;
    double amplitude = 0.1;  // of full scale
  };

  ~DriftingMicrophone();
  DriftingMicrophone(const DriftingMicrophone&) = delete;
  DriftingMicrophone& operator=(const DriftingMicrophone&) = delete;

  // Samples dropped because the server did not read them (nobody recorded, or it fell behind),
  // and on PipeWire those the clocked source lost while recorded from.
  long droppedSamples() const;

 private:
  friend class PrivateSoundServer;
  DriftingMicrophone(const PrivateSoundServer& server, std::string module,
                     std::unique_ptr<RunningProgram> source, int fifo, Options options);
  void write();

  const PrivateSoundServer& server_;
  const std::string module_;                      // PulseAudio's pipe source
  const std::unique_ptr<RunningProgram> source_;  // or PipeWire's clocked one
  const int fifo_;
  const Options options_;
  std::atomic<long> dropped_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread writer_;
};

// A private sound server started through tests/e2e/sound-server in a folder of its own, with
// the devices that script describes (speakers, headphones, micsink, micsink2). Stopped and
// removed on destruction; if the test process dies first, the script's watchdog does it.
class PrivateSoundServer {
 public:
  // Starts it; on failure returns null and says why in `error`.
  static std::unique_ptr<PrivateSoundServer> start(ServerKind kind, std::string& error);
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  ServerKind kind() const { return kind_; }
  const std::string& dir() const { return dir_.path(); }
  // The variables a client of this server needs.
  const Environment& clientEnvironment() const { return clientEnv_; }

  // Stops the server (every process of it) and starts it again in the same folder, with the same
  // socket and devices, as an update or a crash would; returns false and says why in `error`.
  bool restart(std::string& error);
  // Stops every process of the server for `duration` (SIGSTOP, then SIGCONT), as a machine
  // that stalls holds it up: its devices' time goes on meanwhile. False with the reason in
  // `error` if it could not be stopped (none is left stopped).
  bool holdUp(milliseconds duration, std::string& error) const;
  // The last `lines` lines of each of its processes' logs, each under its file's name: what the
  // server said about a test that failed (devices gone, a client refused, an underrun).
  std::string logTails(size_t lines) const;
  // Runs pactl against this server.
  CommandResult pactl(const std::vector<std::string>& args) const;
  // Plays mono s16le samples at `rate` into `sink` (pacat, in real time); the returned program
  // ends when everything has been played, or is killed with it. With an empty `sink` the player
  // names no device, as most applications: it plays on the default sink and follows it.
  std::unique_ptr<RunningProgram> play(const std::string& sink, const Samples& samples,
                                       int rate) const;
  // Waits up to `limit` until no sink input plays on `sink` (the server moved them away);
  // false if some still does then, or there is no such sink.
  bool waitUntilNoPlayerOn(const std::string& sink, milliseconds limit) const;
  // Starts the capture tool as the host would, against this server.
  std::unique_ptr<RunningProgram> startTool(const Environment& changes = {}) const;
  // Loads a loopback from `source` into `sink` with the given latency and linear gain;
  // returns false and says why in `error`.
  bool addLoopback(const std::string& source, const std::string& sink, int latencyMs, double gain,
                   std::string& error) const;
  // Loads a DriftingMicrophone and makes it the default source; null with the reason in
  // `error` where it cannot be had.
  std::unique_ptr<DriftingMicrophone> addDriftingMicrophone(
      const DriftingMicrophone::Options& options, std::string& error) const;

 private:
  explicit PrivateSoundServer(ServerKind kind) : kind_(kind) {}
  bool runStart(std::string& error);
  // Waits up to `limit` until the pulse server lists a source of that name.
  bool waitUntilSourceListed(const std::string& name, milliseconds limit) const;

  ServerKind kind_;
  TemporaryDirectory dir_;
  Environment clientEnv_;
  bool running_ = false;
  mutable int files_ = 0;
};

// Base of the tests that need a server: one private server per test, so that tests can run
// in parallel. Its parameter is the kind of server; a suite runs on every kind with
// PAVREL_ON_EVERY_SOUND_SERVER(Suite) after its TEST_Ps. (A TEST_F of such a suite has no
// parameter and runs on PulseAudio.) Skipped where serverUnavailable() says so.
class SoundServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override;
  void TearDown() override;
  PrivateSoundServer& server() { return *server_; }

 private:
  std::unique_ptr<PrivateSoundServer> server_;
};

}  // namespace pavrel::e2e

#define PAVREL_ON_EVERY_SOUND_SERVER(Suite)                                         \
  INSTANTIATE_TEST_SUITE_P(, Suite,                                                 \
                           ::testing::Values(::pavrel::e2e::ServerKind::PulseAudio, \
                                             ::pavrel::e2e::ServerKind::PipeWire),  \
                           ::pavrel::e2e::ServerKindName())
