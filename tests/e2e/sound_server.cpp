#include "sound_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string_view>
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

bool PrivateSoundServer::holdUp(milliseconds duration, std::string& error) const {
  std::ifstream list(dir() + "/pids");
  std::vector<pid_t> pids;
  for (pid_t pid; list >> pid;) pids.push_back(pid);
  if (pids.empty()) {
    error = "no server processes listed in " + dir() + "/pids";
    return false;
  }
  std::vector<pid_t> stopped;
  for (const pid_t pid : pids) {
    if (kill(pid, SIGSTOP) != 0) {
      error = "SIGSTOP " + std::to_string(pid) + ": " + std::strerror(errno);
      break;
    }
    stopped.push_back(pid);
  }
  if (stopped.size() == pids.size()) std::this_thread::sleep_for(duration);
  // Whatever happened, nothing is left stopped.
  for (const pid_t pid : stopped) kill(pid, SIGCONT);
  return stopped.size() == pids.size();
}

std::string PrivateSoundServer::logTails(size_t lines) const {
  std::vector<std::filesystem::path> logs;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir(), ignored)) {
    if (entry.path().extension() == ".log") logs.push_back(entry.path());
  }
  std::sort(logs.begin(), logs.end());
  std::string out;
  for (const auto& log : logs) {
    std::ifstream in(log);
    std::deque<std::string> tail;
    for (std::string line; std::getline(in, line);) {
      tail.push_back(std::move(line));
      if (tail.size() > lines) tail.pop_front();
    }
    if (tail.empty()) continue;
    out += "  " + log.filename().string() + ":\n";
    for (const auto& line : tail) out += "    " + line + "\n";
  }
  return out;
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

std::unique_ptr<DriftingMicrophone> PrivateSoundServer::addDriftingMicrophone(
    const DriftingMicrophone::Options& options, std::string& error) const {
  const std::string fifo = dir() + "/driftmic.fifo";
  std::string module;
  std::unique_ptr<RunningProgram> source;
  if (kind_ == ServerKind::PulseAudio) {
    const auto loaded =
        pactl({"load-module", "module-pipe-source", "source_name=driftmic", "file=" + fifo,
               "format=s16le", "rate=" + std::to_string(DriftingMicrophone::kRate), "channels=1"});
    if (!loaded.succeeded()) {
      error = "load-module module-pipe-source failed: " + loaded.err;
      return nullptr;
    }
    module = loaded.out.substr(0, loaded.out.find('\n'));
  } else {
    // PipeWire's own pipe source reads the FIFO on the graph's timer, whoever writes it: ours
    // drives its part of the graph at the writer's pace, as a sound card does at its crystal's.
    if (mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) {
      error = "mkfifo " + fifo + ": " + std::strerror(errno);
      return nullptr;
    }
    source = std::make_unique<RunningProgram>(RunningProgram::Options{
        {PAVREL_CLOCKED_PIPE_SOURCE_BIN, fifo, "driftmic",
         std::to_string(DriftingMicrophone::kRate), std::to_string(options.ppm)},
        clientEnv_,
        "/dev/null"});
    if (!waitUntilSourceListed("driftmic", milliseconds(5000))) {
      error = "the clocked pipe source did not appear as the source driftmic:\n" +
              source->errorText() + pactl({"list", "short", "sources"}).out;
      return nullptr;
    }
  }
  const auto unload = [&] {
    if (!module.empty()) pactl({"unload-module", module});
  };
  // The source holds the FIFO open for reading (and writing), so this open never waits for a
  // reader, and the FIFO never reads as ended.
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "open " + fifo + ": " + std::strerror(errno);
    unload();
    return nullptr;
  }
  // The server reads the FIFO only while somebody records, and a recorder that starts later
  // gets what it holds at once, as if the microphone were that much late: keep it small
  // (4 KiB, 43 ms).
  fcntl(fd, F_SETPIPE_SZ, 4096);
  const auto chosen = pactl({"set-default-source", "driftmic"});
  if (!chosen.succeeded()) {
    error = "set-default-source driftmic failed: " + chosen.err;
    close(fd);
    unload();
    return nullptr;
  }
  return std::unique_ptr<DriftingMicrophone>(
      new DriftingMicrophone(*this, module, std::move(source), fd, options));
}

bool PrivateSoundServer::waitUntilSourceListed(const std::string& name, milliseconds limit) const {
  const auto until = Clock::now() + limit;
  do {
    const auto sources = pactl({"list", "short", "sources"});
    if (sources.out.find("\t" + name + "\t") != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(50));
  } while (Clock::now() < until);
  return false;
}

DriftingMicrophone::DriftingMicrophone(const PrivateSoundServer& server, std::string module,
                                       std::unique_ptr<RunningProgram> source, int fifo,
                                       Options options)
    : server_(server),
      module_(std::move(module)),
      source_(std::move(source)),
      fifo_(fifo),
      options_(std::move(options)) {
  writer_ = std::thread([this] { write(); });
}

DriftingMicrophone::~DriftingMicrophone() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  close(fifo_);
  if (source_) {
    source_->sendSignal(SIGTERM);
    source_->waitForExit(milliseconds(2000));
  } else {
    server_.pactl({"unload-module", module_});
  }
}

long DriftingMicrophone::droppedSamples() const {
  long lost = 0;
  // PipeWire's clocked source takes whatever comes; it says what it lost itself.
  if (source_) {
    constexpr std::string_view kLost = "clocked_pipe_source: lost ";
    for (const std::string& line : source_->errorLines()) {
      if (line.starts_with(kLost)) lost = std::stol(line.substr(kLost.size()));
    }
  }
  return dropped_.load() + lost;
}

namespace {

// The microphone's samples one after the other: silence, but for a burst of the tone from each
// start (sample indices, in order). Lengths and tone are in the microphone's own samples, as a
// sound card's are.
class BurstSignal {
 public:
  BurstSignal(std::vector<long long> starts, const DriftingMicrophone::Options& options)
      : starts_(std::move(starts)),
        length_(std::llround(options.burstSeconds * DriftingMicrophone::kRate)),
        w_(2 * std::numbers::pi * options.frequency / DriftingMicrophone::kRate),
        scale_(options.amplitude * 32767.0) {}

  void appendNext(std::string& bytes) {
    while (burst_ < starts_.size() && index_ >= starts_[burst_] + length_) ++burst_;
    double value = 0;
    if (burst_ < starts_.size() && index_ >= starts_[burst_]) {
      // A 2 ms raised-cosine onset: sharp in time, without a click across the spectrum that
      // the other side's tone detector would hear.
      const auto n = static_cast<double>(index_ - starts_[burst_]);
      const double gain = n < kRamp ? 0.5 - 0.5 * std::cos(std::numbers::pi * n / kRamp) : 1.0;
      value = scale_ * gain * std::sin(w_ * n);
    }
    ++index_;
    const auto sample = static_cast<uint16_t>(static_cast<int16_t>(std::lround(value)));
    bytes.push_back(static_cast<char>(sample & 0xff));
    bytes.push_back(static_cast<char>(sample >> 8));
  }

 private:
  static constexpr double kRamp = DriftingMicrophone::kRate * 0.002;
  const std::vector<long long> starts_;
  const long long length_;
  const double w_;
  const double scale_;
  size_t burst_ = 0;
  long long index_ = 0;
};

// Writes as much of `pending` as the FIFO takes now.
void writeWhatFits(int fd, std::string& pending) {
  while (!pending.empty()) {
    const ssize_t n = ::write(fd, pending.data(), pending.size());
    if (n > 0) {
      pending.erase(0, static_cast<size_t>(n));
    } else if (n >= 0 || errno != EINTR) {
      return;  // full (nobody records, or the server is behind), or gone
    }
  }
}

}  // namespace

void DriftingMicrophone::write() {
  // A server gone (restarted, or stopped first) makes a write fail with EPIPE instead of
  // ending the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // At real-time priority where allowed, as a sound card's interrupt: a writer held up on a
  // busy machine would be a microphone late for a moment.
  const sched_param priority{.sched_priority = 1};
  pthread_setschedparam(pthread_self(), SCHED_RR, &priority);

  using Seconds = std::chrono::duration<double>;
  constexpr auto kBlock = milliseconds(1);
  // A sound card's buffer: a server held up for a moment reads it late, losing nothing.
  constexpr size_t kMostPending = 2 * kRate;  // bytes: 1 s
  const double rate = kRate * (1.0 + options_.ppm * 1e-6);
  const auto start = Clock::now();
  std::vector<long long> starts;
  for (const auto instant : options_.bursts) {
    if (instant >= start) starts.push_back(std::llround(Seconds(instant - start).count() * rate));
  }
  BurstSignal signal(std::move(starts), options_);
  long long written = 0;
  std::string pending;
  for (;;) {
    const double elapsed = Seconds(Clock::now() - start).count();
    // Due from the time elapsed, not counted per block: a late wake-up costs no samples.
    for (const auto due = static_cast<long long>(elapsed * rate); written < due; ++written) {
      signal.appendNext(pending);
    }
    writeWhatFits(fifo_, pending);
    if (pending.size() > kMostPending) {
      const size_t drop = (pending.size() - kMostPending) & ~size_t{1};
      pending.erase(0, drop);
      dropped_ += static_cast<long>(drop / 2);
    }
    const auto blocks = static_cast<long long>(elapsed / Seconds(kBlock).count()) + 1;
    std::unique_lock lock(mutex_);
    if (wake_.wait_until(lock, start + blocks * kBlock, [this] { return stopping_; })) return;
  }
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
  // A failure may be the server's doing (a device gone, a client refused): what it said goes
  // with the test's output, since its folder goes with it.
  if (HasFailure() && server_) {
    const std::string logs = server_->logTails(40);
    if (!logs.empty()) std::cerr << "the sound server's logs (last lines):\n" << logs;
  }
  server_.reset();
}

}  // namespace pavrel::e2e
