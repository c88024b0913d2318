#include "sound_server.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pavrel::e2e {

namespace {

constexpr auto kCommandLimit = milliseconds(15000);

RunningProgram::Options soundServer(const std::string& command, const std::string& dir,
                                    std::vector<std::string> more = {}) {
  std::vector<std::string> argv{PAVREL_SOUND_SERVER_SCRIPT, command, dir};
  argv.insert(argv.end(), more.begin(), more.end());
  return {argv, {}, "/dev/null"};
}

bool inPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

const char* serverName(ServerKind kind) {
  return kind == ServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}

const char* serverOption(ServerKind kind) {
  return kind == ServerKind::PipeWire ? "pipewire" : "pulseaudio";
}

std::string serverUnavailable(ServerKind kind) {
  // scripts/setup leaves out the server a desktop does not run, so as not to enable it for
  // every user.
  const std::vector<const char*> programs =
      kind == ServerKind::PipeWire
          ? std::vector<const char*>{"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon"}
          : std::vector<const char*>{"pulseaudio"};
  for (const char* program : programs) {
    if (!inPath(program)) {
      return std::string(serverName(kind)) + " tests need " + program +
             ", which is not installed (PAVREL_SETUP_SERVERS=both scripts/setup installs it)";
    }
  }
  return {};
}

// Whether a child can be given real-time priority here (root with the capability, or an rtprio
// limit): tried once, the way the players are started.
bool realtimeAllowed() {
  static const bool allowed = std::system("chrt -r 1 true >/dev/null 2>&1") == 0;
  return allowed;
}

Environment cleanToolEnvironment() {
  Environment env;
  for (const char* name : {"PAVREL_CAPTURE_MODE", "PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", "PAVREL_AEC",
                           "PAVREL_AEC_TAIL", "PAVREL_AEC_ALIGN", "PAVREL_AEC_ALIGN_THRESH"}) {
    env[name] = std::nullopt;
  }
  return env;
}

Environment unreachableServerEnvironment(const std::string& dir) {
  const std::string config = dir + "/client.conf";
  std::ofstream(config) << "autospawn = no\n";
  Environment env = cleanToolEnvironment();
  env["PULSE_SERVER"] = "unix:" + dir + "/no-server-here";
  env["PULSE_CLIENTCONFIG"] = config;
  env["PULSE_RUNTIME_PATH"] = dir;
  env["XDG_RUNTIME_DIR"] = dir;
  env["HOME"] = dir;
  return env;
}

TemporaryDirectory::TemporaryDirectory() {
  // Short and under /tmp: a server's socket path must fit in 107 bytes.
  std::string pattern = "/tmp/pavrel-e2e.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<PrivateSoundServer> PrivateSoundServer::start(ServerKind kind, std::string& error) {
  std::unique_ptr<PrivateSoundServer> server(new PrivateSoundServer(kind));
  if (!server->runStart(error)) return nullptr;
  const auto env = runCommand(soundServer("env", server->dir()), kCommandLimit);
  if (!env.succeeded()) {
    error = "sound-server env failed: " + env.err;
    return nullptr;
  }
  std::istringstream lines(env.out);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) {
      server->clientEnv_[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return server;
}

PrivateSoundServer::~PrivateSoundServer() {
  if (running_) runCommand(soundServer("stop", dir()), kCommandLimit);
}

bool PrivateSoundServer::runStart(std::string& error) {
  const auto started = runCommand(
      soundServer("start", dir(),
                  {"--owner", std::to_string(getpid()), "--server", serverOption(kind_)}),
      kCommandLimit);
  if (!started.succeeded()) {
    error = std::string("sound-server start (") + serverName(kind_) + ") failed: " + started.err;
    return false;
  }
  running_ = true;
  return true;
}

bool PrivateSoundServer::restart(std::string& error) {
  const auto stopped = runCommand(soundServer("stop", dir()), kCommandLimit);
  if (!stopped.succeeded()) {
    error = "sound-server stop failed: " + stopped.err;
    return false;
  }
  running_ = false;
  return runStart(error);
}

CommandResult PrivateSoundServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand({argv, clientEnv_, "/dev/null"}, kCommandLimit);
}

std::unique_ptr<RunningProgram> PrivateSoundServer::play(const std::string& sink,
                                                         const Samples& samples, int rate) const {
  const std::string file = dir() + "/play-" + std::to_string(++files_) + ".raw";
  std::ofstream(file, std::ios::binary) << bytesFromSamples(samples);
  // A buffer as a desktop player keeps: large enough not to run dry on a busy machine (a gap
  // would shift everything after it), small enough that a null sink renders in short blocks
  // (with pacat's default of 2 s it renders 2 s at a time, and a capture stream opened
  // meanwhile waits for the next block).
  // At real-time priority where the system allows it, like the server (tests/e2e/sound-server):
  // a player that runs dry on a busy machine is a gap in what is played, not in the capture.
  std::vector<std::string> command{"pacat",          "--raw",
                                   "--format=s16le", "--rate=" + std::to_string(rate),
                                   "--channels=1",   "--latency-msec=150"};
  if (!sink.empty()) command.push_back("--device=" + sink);
  if (realtimeAllowed()) command.insert(command.begin(), {"chrt", "-r", "1"});
  return std::make_unique<RunningProgram>(RunningProgram::Options{command, clientEnv_, file});
}

std::unique_ptr<RunningProgram> PrivateSoundServer::startTool(const Environment& changes) const {
  Environment env = cleanToolEnvironment();
  for (const auto& [name, value] : clientEnv_) env[name] = value;
  for (const auto& [name, value] : changes) env[name] = value;
  return std::make_unique<RunningProgram>(
      RunningProgram::Options{{PAVREL_SYSTEM_AUDIO_BIN}, env, "/dev/null"});
}

bool PrivateSoundServer::waitUntilNoPlayerOn(const std::string& sink, milliseconds limit) const {
  const auto sinks = pactl({"list", "short", "sinks"});
  std::istringstream sinkLines(sinks.out);
  std::string index;
  for (std::string line; std::getline(sinkLines, line);) {
    if (line.find("\t" + sink + "\t") != std::string::npos) index = line.substr(0, line.find('\t'));
  }
  if (index.empty()) return false;
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    const auto inputs = pactl({"list", "short", "sink-inputs"});
    std::istringstream lines(inputs.out);
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string input, on;
      fields >> input >> on;
      found |= on == index;
    }
    if (inputs.succeeded() && !found) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

bool PrivateSoundServer::addLoopback(const std::string& source, const std::string& sink,
                                     int latencyMs, double gain, std::string& error) const {
  // A fixed rate (adjust_time=0): the loopback does not retune its resampler on the way, so
  // the echo path stays what it was.
  const auto loaded = pactl({"load-module", "module-loopback", "source=" + source, "sink=" + sink,
                             "latency_msec=" + std::to_string(latencyMs), "adjust_time=0"});
  if (!loaded.succeeded()) {
    error = "load-module failed: " + loaded.err;
    return false;
  }
  const std::string module = loaded.out.substr(0, loaded.out.find('\n'));
  // The loopback's sink input is the one owned by that module.
  const auto inputs = pactl({"list", "sink-inputs"});
  std::istringstream lines(inputs.out);
  std::string current;
  std::string input;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Sink Input #")) current = line.substr(12);
    const auto owner = line.find("Owner Module: ");
    if (owner != std::string::npos && line.substr(owner + 14) == module) input = current;
  }
  if (input.empty()) {
    error = "no sink input of module " + module + " in:\n" + inputs.out;
    return false;
  }
  std::ostringstream volume;
  volume << gain;  // a linear factor, unlike a percentage, which pactl maps on a cubic scale
  const auto set = pactl({"set-sink-input-volume", input, volume.str()});
  if (!set.succeeded()) {
    error = "set-sink-input-volume failed: " + set.err;
    return false;
  }
  return true;
}

void SoundServerTest::SetUp() {
  const bool parameterised =
      ::testing::UnitTest::GetInstance()->current_test_info()->value_param() != nullptr;
  const ServerKind kind = parameterised ? GetParam() : ServerKind::PulseAudio;
  if (const std::string why = serverUnavailable(kind); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  server_ = PrivateSoundServer::start(kind, error);
  ASSERT_TRUE(server_) << error;
}

void SoundServerTest::TearDown() {
  server_.reset();
}

}  // namespace pavrel::e2e
