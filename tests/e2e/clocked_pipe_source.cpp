// A PipeWire source on the clock of whoever writes its FIFO, as a sound card's microphone runs on
// its own crystal: it reads s16le mono samples at RATE from FIFO and runs its part of the graph as
// its driver, a cycle at a time, each when the cycle's last sample is due on the writer's clock
// (and in). A writer 300 ppm fast makes the source deliver 300 ppm more samples a second of the
// steady clock, which PipeWire's own pipe source (read on the graph's timer) cannot. What nobody
// records is dropped, as a card overwrites what nobody read; beyond a second of samples not
// taken (a graph held up) the oldest go. Each time samples are lost while recorded from (those,
// or silence a cycle had to be padded with) it writes "clocked_pipe_source: lost N" on stderr,
// N the total so far. Ends on SIGTERM or SIGINT.
//
//   pavrel_clocked_pipe_source FIFO NAME RATE PPM
//
// RATE is the samples' rate; the writer writes them at RATE x (1 + PPM / 10^6) a second.
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

void onSignal(int) {
  stopping = true;
}

// The samples read and not yet taken by a cycle, oldest first.
class SampleBuffer {
 public:
  explicit SampleBuffer(size_t most) : most_(most) {}

  // Appends; beyond `most` samples the oldest go and are counted.
  void append(const int16_t* samples, size_t count) {
    std::lock_guard lock(mutex_);
    held_.insert(held_.end(), samples, samples + count);
    if (held_.size() > most_) {
      const size_t drop = held_.size() - most_;
      held_.erase(held_.begin(), held_.begin() + static_cast<long>(drop));
      dropped_ += static_cast<long>(drop);
    }
  }
  // Copies up to `count` samples out; returns how many.
  size_t take(int16_t* out, size_t count) {
    std::lock_guard lock(mutex_);
    const size_t n = std::min(count, held_.size());
    std::copy_n(held_.begin(), n, out);
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(n));
    return n;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  long dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  const size_t most_;
  std::mutex mutex_;
  std::vector<int16_t> held_;
  long dropped_ = 0;
};

using Clock = std::chrono::steady_clock;

// When each sample is due on the writer's clock, which runs at a known rate, as a sound card's
// crystal does: on a line of that slope through the least late of the reads so far (no sample
// comes before it is due). A cycle is started on that line rather than at the read that
// completed it: reads come in the writer's blocks, and a cycle started at one is late by up to a
// block, a jitter no sound card's interrupt has.
class WriterClock {
 public:
  WriterClock(Clock::time_point start, double rate) : start_(start), rate_(rate) {}

  void add(long long count, Clock::time_point at) {
    const double made =
        std::chrono::duration<double>(at - start_).count() - static_cast<double>(count) / rate_;
    started_ = std::min(started_, made);
  }
  bool known() const { return std::isfinite(started_); }
  Clock::time_point dueTime(long long count) const {
    return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        started_ + static_cast<double>(count) / rate_));
  }

 private:
  const Clock::time_point start_;
  const double rate_;
  double started_ = INFINITY;  // when the first sample was due, in seconds from start_
};

struct Source {
  pw_thread_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  SampleBuffer* buffer = nullptr;
  std::atomic<bool> streaming{false};
  // The graph's position, where the cycle's length (its quantum) is: shared with the server.
  std::atomic<spa_io_position*> position{nullptr};
  std::atomic<bool> cycleDue{false};  // triggered, not yet back round the graph
  std::atomic<long> shortSamples{0};  // silence a cycle had to be padded with
};

size_t cycleSamples(const Source& source) {
  const spa_io_position* position = source.position;
  return position != nullptr && position->clock.duration > 0
             ? static_cast<size_t>(position->clock.duration)
             : 1024;
}

void onProcess(void* data) {
  auto* source = static_cast<Source*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(source->stream);
  if (b == nullptr) return;  // the graph has not given one back yet: the samples wait
  spa_data& d = b->buffer->datas[0];
  if (d.data == nullptr) {
    pw_stream_queue_buffer(source->stream, b);
    return;
  }
  const size_t room = d.maxsize / sizeof(int16_t);
  const size_t wanted = std::min(cycleSamples(*source), room);
  auto* out = static_cast<int16_t*>(d.data);
  const size_t got = source->buffer->take(out, wanted);
  if (got < wanted) {
    std::fill(out + got, out + wanted, int16_t{0});
    source->shortSamples += static_cast<long>(wanted - got);
  }
  d.chunk->offset = 0;
  d.chunk->stride = sizeof(int16_t);
  d.chunk->size = static_cast<uint32_t>(wanted * sizeof(int16_t));
  b->size = wanted;
  pw_stream_queue_buffer(source->stream, b);
}

void onIoChanged(void* data, uint32_t id, void* area, uint32_t) {
  if (id == SPA_IO_Position)
    static_cast<Source*>(data)->position = static_cast<spa_io_position*>(area);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* source = static_cast<Source*>(data);
  source->streaming = state == PW_STREAM_STATE_STREAMING;
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "clocked_pipe_source: stream error: %s\n", error ? error : "?");
    stopping = true;
  }
}

// The cycle went round the whole graph: the next may start. A graph held up (its server stopped)
// finishes none meanwhile, and the samples wait here until the cycle is taken for lost.
void onTriggerDone(void* data) {
  static_cast<Source*>(data)->cycleDue = false;
}

const pw_stream_events kEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.process = onProcess;
  events.io_changed = onIoChanged;
  events.trigger_done = onTriggerDone;
  return events;
}();

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FIFO NAME RATE PPM\n", argv[0]);
    return 2;
  }
  const std::string fifoPath = argv[1];
  const std::string name = argv[2];
  const int rate = std::atoi(argv[3]);
  char* end = nullptr;
  const double ppm = std::strtod(argv[4], &end);
  if (rate <= 0 || end == argv[4] || *end != '\0' || std::abs(ppm) >= 1e5) {
    std::fprintf(stderr,
                 "clocked_pipe_source: RATE must be a positive number of Hz and PPM a drift in "
                 "ppm\n");
    return 2;
  }
  // Read and write: the open does not wait for a writer, and the FIFO never reads as ended.
  const int fifo = open(fifoPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fifo < 0) {
    std::fprintf(stderr, "clocked_pipe_source: open %s: %s\n", fifoPath.c_str(),
                 std::strerror(errno));
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;  // no SA_RESTART: the blocking read returns
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  pw_init(&argc, &argv);
  SampleBuffer buffer(static_cast<size_t>(rate));
  Source source;
  source.buffer = &buffer;
  source.loop = pw_thread_loop_new("clocked-source", nullptr);
  const std::string latency = "256/" + std::to_string(rate);
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME, name.c_str(),
                        PW_KEY_NODE_DESCRIPTION, "Microphone on its own clock", PW_KEY_NODE_LATENCY,
                        latency.c_str(), PW_KEY_PRIORITY_DRIVER, "30000", nullptr);
  source.stream = pw_stream_new_simple(pw_thread_loop_get_loop(source.loop), name.c_str(), props,
                                       &kEvents, &source);
  uint8_t podBuffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof(podBuffer));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16;
  info.rate = static_cast<uint32_t>(rate);
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  pw_thread_loop_lock(source.loop);
  pw_thread_loop_start(source.loop);
  const int connected = pw_stream_connect(
      source.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_RT_PROCESS),
      params, 1);
  pw_thread_loop_unlock(source.loop);
  if (connected < 0) {
    std::fprintf(stderr, "clocked_pipe_source: pw_stream_connect: %s\n", std::strerror(-connected));
    return 1;
  }

  // At real-time priority where allowed, as a sound card's interrupt.
  const sched_param priority{.sched_priority = 1};
  pthread_setschedparam(pthread_self(), SCHED_RR, &priority);
  // A cycle that does not come back in time is taken for lost (the graph dropped it while
  // reconfiguring, as a new follower joins) and the next one started. A server held up finishes
  // its cycle once it goes on; its source meanwhile starts one every so often, as a card's
  // interrupt comes whether or not the server keeps up, and what those take may be lost.
  constexpr auto kCycleLost = std::chrono::milliseconds(50);
  // After a cycle's last sample is due: the writer's block (1 ms) and its wake-up's jitter.
  constexpr auto kMargin = std::chrono::milliseconds(2);
  std::vector<int16_t> block(4096);
  long lostReported = 0;
  long long received = 0;  // samples read since the start
  WriterClock writer(Clock::now(), rate * (1 + ppm * 1e-6));
  Clock::time_point triggered;
  pollfd readable{.fd = fifo, .events = POLLIN, .revents = 0};
  while (!stopping) {
    const size_t cycle = cycleSamples(source);
    const bool full = source.streaming && !source.cycleDue && buffer.size() >= cycle;
    // The sample that ends the next cycle: the oldest held is received - held.
    const Clock::time_point due =
        writer.known() ? writer.dueTime(received - static_cast<long long>(buffer.size()) +
                                        static_cast<long long>(cycle)) +
                             kMargin
                       : Clock::now();
    // Until that cycle is due, once its samples are in; else until the writer writes (checking
    // every 2 ms for a cycle that had to wait for the last).
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        full ? due - Clock::now() : std::chrono::milliseconds(2));
    wait = std::clamp(wait, std::chrono::nanoseconds(0),
                      std::chrono::nanoseconds(std::chrono::milliseconds(2)));
    const timespec timeout{0, static_cast<long>(wait.count())};
    if (ppoll(&readable, 1, &timeout, nullptr) > 0) {
      const ssize_t n = read(fifo, block.data(), block.size() * sizeof(int16_t));
      if (n < 0 && errno != EINTR) {
        std::fprintf(stderr, "clocked_pipe_source: read: %s\n", std::strerror(errno));
        break;
      }
      const auto samples = static_cast<size_t>(std::max<ssize_t>(n, 0)) / sizeof(int16_t);
      received += static_cast<long long>(samples);
      if (samples > 0) writer.add(received, Clock::now());
      if (!source.streaming) {
        // Nobody records: the card's samples are overwritten.
        buffer.clear();
        continue;
      }
      buffer.append(block.data(), samples);
    }
    if (const long lost = buffer.dropped() + source.shortSamples; lost != lostReported) {
      std::fprintf(stderr, "clocked_pipe_source: lost %ld\n", lost);
      lostReported = lost;
    }
    if (source.cycleDue && Clock::now() - triggered > kCycleLost) source.cycleDue = false;
    // One cycle at a time, each once its samples are in and it is due on the writer's clock.
    if (source.streaming && !source.cycleDue && buffer.size() >= cycleSamples(source) &&
        (!writer.known() || Clock::now() >= due)) {
      source.cycleDue = true;
      triggered = Clock::now();
      pw_thread_loop_lock(source.loop);
      if (pw_stream_trigger_process(source.stream) < 0) source.cycleDue = false;
      pw_thread_loop_unlock(source.loop);
    }
  }
  // A cycle still on its way runs on the data loop with the stream: let it finish first.
  for (int wait = 0; source.cycleDue && wait < 100; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pw_thread_loop_lock(source.loop);
  pw_stream_disconnect(source.stream);
  pw_thread_loop_unlock(source.loop);
  pw_thread_loop_stop(source.loop);
  pw_stream_destroy(source.stream);
  pw_thread_loop_destroy(source.loop);
  close(fifo);
  pw_deinit();
  return 0;
}
