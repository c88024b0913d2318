#include "pcm_output.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "io/stream_write.h"
#include "pcm_stream.h"

namespace pavrel::system_audio {

namespace {

// A chunk is about 10 ms; the record ring never limits before the sample ring does.
constexpr size_t kMinSamples = 8192;

const char* labelText(PcmOutput::Label label) {
  switch (label) {
    case PcmOutput::Label::Mic:
      return "mic";
    case PcmOutput::Label::Tap:
      return "tap";
    case PcmOutput::Label::Sck:
      return "sck";
    case PcmOutput::Label::Mixed:
      return "mixed";
    case PcmOutput::Label::Uncounted:
      break;
  }
  return "";
}

// 16000 Hz for 10 seconds asks for 160000 samples; a small, infinite or NaN product falls back to
// the minimum.
size_t ringSamples(double sampleRate, double seconds) {
  const double wanted = sampleRate * seconds;
  return std::isfinite(wanted) && wanted > kMinSamples ? static_cast<size_t>(wanted) : kMinSamples;
}

// "PAVREL_DEBUG: <label> wrote pcm chunk #<n> samples=<count>" in one write, formatted on the
// stack: the writer allocates nothing per chunk.
void writeProgressLine(PcmOutput::Label label, int64_t n, uint32_t samples) {
  char line[128];
  const int length =
      std::snprintf(line, sizeof line, "PAVREL_DEBUG: %s wrote pcm chunk #%lld samples=%u\n",
                    labelText(label), static_cast<long long>(n), samples);
  // snprintf returns the length it wanted, which can exceed the buffer, so the write is capped at
  // what fits before the terminator.
  if (length > 0) io::writeFully(STDERR_FILENO, line, std::min<size_t>(length, sizeof line - 1));
}

// Progress lines are due for chunks 1, 2, 3 and every hundredth.
bool pcmChunkLineDue(int64_t n) {
  return n < 4 || n % 100 == 0;
}

bool samePipe(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A second, non-blocking open file description of the pipe `fd` is (its own flags, the same
// pipe), or -1 where fd is no pipe or a packet pipe (O_DIRECT); `pipe` is what fd is. Through
// it a producer writes a chunk only where that cannot wait: a write of up to PIPE_BUF bytes
// into a pipe is whole or, when there is no room, refused.
int openNonBlockingPipe(int fd, struct stat& pipe) {
  if (fstat(fd, &pipe) != 0 || !S_ISFIFO(pipe.st_mode)) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_DIRECT) != 0 || (flags & O_ACCMODE) == O_RDONLY) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int direct = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat opened {};
  if (direct != -1 && (fstat(direct, &opened) != 0 || !samePipe(opened, pipe))) {
    close(direct);
    return -1;
  }
  return direct;
}

}  // namespace

PcmOutput::PcmOutput(int fd, double sampleRate, double seconds)
    : fd_(fd),
      nonBlocking_(openNonBlockingPipe(fd, pipe_)),
      samples_(ringSamples(sampleRate, seconds)),
      records_(samples_.capacity() / 16),
      writer_([this] { run(); }) {
  pthread_setname_np(writer_.native_handle(), "pavrel-output");
}

PcmOutput::~PcmOutput() {
  stopping_.store(true, std::memory_order_release);
  wakeup_.notify();
  writer_.join();
  if (nonBlocking_ != -1) close(nonBlocking_);
}

bool PcmOutput::write(std::span<const int16_t> samples, Label label) {
  return Batch(this).write(samples, label);
}

PcmOutput::Put PcmOutput::put(std::span<const int16_t> samples, Label label) {
  std::lock_guard lock(producer_);
  // With nothing queued the writer is idle (it pops a chunk only once it has written it), and
  // a chunk that needs no line on stderr (which the host may not be reading) is written here,
  // in its turn, if the pipe has room for it now.
  if (records_.drained() && dropped_.load(std::memory_order_relaxed) == dropsReported_ &&
      (label == Label::Uncounted ||
       !pcmChunkLineDue(written_.load(std::memory_order_relaxed) + 1)) &&
      writeWithoutWaiting(samples)) {
    if (label != Label::Uncounted) written_.fetch_add(1, std::memory_order_acq_rel);
    return Put::Written;
  }
  // Samples first, then the record that makes them visible to the writer.
  if (samples.size() > UINT32_MAX || records_.readable() == records_.capacity() ||
      !samples_.write(samples)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    droppedSamples_.fetch_add(static_cast<int64_t>(samples.size()), std::memory_order_relaxed);
    return Put::Dropped;
  }
  records_.write(Record{static_cast<uint32_t>(samples.size()), label});
  queued_.fetch_add(1, std::memory_order_release);
  return Put::Queued;
}

bool PcmOutput::writeWithoutWaiting(std::span<const int16_t> samples) {
  if constexpr (std::endian::native != std::endian::little) return false;
  if (nonBlocking_ == -1 || samples.size_bytes() > PIPE_BUF) return false;
  // Still the pipe it was: a chunk goes where the descriptor points when it is written.
  struct stat now {};
  if (fstat(fd_, &now) != 0 || !samePipe(now, pipe_)) return false;
  // Whole or not at all; refused (no room, or a host that went away: the writer then says so
  // as before), the chunk is queued instead.
  const ssize_t written = ::write(nonBlocking_, samples.data(), samples.size_bytes());
  return written == static_cast<ssize_t>(samples.size_bytes());
}

void PcmOutput::flush() {
  const uint32_t target = queued_.load(std::memory_order_acquire);
  // The signed difference survives wrap-around: target 2 and seen 4294967295 give 3, so three
  // records are still awaited.
  for (uint32_t seen = handled_.load(std::memory_order_acquire);
       static_cast<int32_t>(target - seen) > 0; seen = handled_.load(std::memory_order_acquire)) {
    handled_.wait(seen, std::memory_order_acquire);
  }
}

void PcmOutput::run() {
  for (;;) {
    // Taken before the ring is checked, so a notify that comes between that check and the wait is
    // not slept through.
    const uint32_t seen = wakeup_.prepare();
    while (records_.readable() > 0) {
      const Record record = records_.front();
      writeOne(record);
      records_.pop();
      // Counted only after the write, so flush() cannot return while a chunk is still on its way
      // out.
      handled_.fetch_add(1, std::memory_order_release);
      handled_.notify_all();
    }
    // Reached only once the ring has been found empty, so records seen before that are written
    // first.
    if (stopping_.load(std::memory_order_acquire)) return;
    wakeup_.wait(seen);
  }
}

void PcmOutput::writeOne(const Record& record) {
  if (chunk_.size() < record.samples) chunk_.resize(record.samples);
  const std::span<int16_t> chunk(chunk_.data(), record.samples);
  // Takes exactly the record's count, which keeps the sample ring in step with the next record.
  samples_.read(chunk);
  reportDrops();
  writePcm16(fd_, chunk);
  if (record.label == Label::Uncounted) return;
  const int64_t n = written_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (pcmChunkLineDue(n)) writeProgressLine(record.label, n, record.samples);
}

void PcmOutput::reportDrops() {
  // Both totals only grow, so the report gives differences: 5 dropped with 3 already reported says
  // 2.
  const int64_t dropped = dropped_.load(std::memory_order_acquire);
  if (dropped == dropsReported_) return;
  const int64_t samples = droppedSamples_.load(std::memory_order_acquire);
  io::writeStderrLine("PAVREL_DEBUG: output stalled, dropped " +
                      std::to_string(dropped - dropsReported_) + " pcm chunks (" +
                      std::to_string(samples - samplesReported_) + " samples)");
  dropsReported_ = dropped;
  samplesReported_ = samples;
}

}  // namespace pavrel::system_audio
