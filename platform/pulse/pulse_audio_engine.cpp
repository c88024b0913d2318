/*
 * Records the server's default input device and hands it to a tap in cycles of 10 ms, paced by the
 * output clock. The stream's read callback pushes fragments into the tap's MixInput, and the
 * clock's listener takes one cycle out and calls the block. inputFormatForBus() picks the device
 * and installTapOnBus() the format, so both come before start(). The connection's lock guards the
 * stream and the observers, the tap's lock what both paths share; where both are held, the
 * connection's is taken first. A changed default, move, suspension or lost connection closes the
 * stream and calls the observers.
 */
#include "pulse/pulse_audio_engine.h"

#include <algorithm>
#include <vector>

namespace pavrel::pulse {

namespace {

// What the stream records at when the device's own rate does not divide into 10 ms cycles
// (22050 Hz, 11025 Hz): the server resamples.
constexpr uint32_t kFallbackRate = 48000;

uint32_t cycleFrames(const audio::AudioFormat& format) {
  return static_cast<uint32_t>(format.sampleRate) / audio::OutputClock::kCyclesPerSecond;
}

}  // namespace

PulseAudioEngine::PulseAudioEngine(ClientIdentity identity,
                                   std::shared_ptr<audio::OutputClock> clock)
    : connection_(std::move(identity), "pavrel-mic-io"), clock_(std::move(clock)) {
  connection_.setEventHandler(
      PA_SUBSCRIPTION_MASK_SERVER, [this](pa_subscription_event_type_t type, uint32_t) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
          checkDefaultSource();
        }
      });
  connection_.setLostHandler([this] { configurationChanged(); });
}

// The tap goes first, so its block is no longer called while the rest is taken apart.
// removeTapOnBus() takes and releases the connection's lock itself; closeStream() needs its caller
// to hold it.
PulseAudioEngine::~PulseAudioEngine() {
  removeTapOnBus(0);
  PulseConnection::Lock lock(connection_);
  closeStream();
}

audio::AudioFormat PulseAudioEngine::inputFormatForBus(int) {
  PulseConnection::Lock lock(connection_);
  audio::AudioFormat format{audio::CommonFormat::Float32, 0, 0, true};
  sourceName_.clear();
  if (connection_.connect() != 0) return format;
  const auto server = connection_.serverInfo();
  const auto source = server ? connection_.sourceInfo(server->defaultSourceName) : std::nullopt;
  if (!source) return format;
  sourceName_ = source->name;
  // 44100 leaves no remainder and is kept, for 441 frames a cycle; 22050 leaves 50, so 48000 is
  // used.
  format.sampleRate =
      source->rate % audio::OutputClock::kCyclesPerSecond == 0 ? source->rate : kFallbackRate;
  format.channelCount = source->channels;
  return format;
}

// The tap's frames come once per cycle whatever the buffer size asked for: the stream is
// read in fragments of a cycle, as the system mix reads its players.
void PulseAudioEngine::installTapOnBus(int, uint32_t, const audio::AudioFormat& format,
                                       audio::TapBlock block) {
  PulseConnection::Lock lock(connection_);
  streamFormat_ = format;
  {
    std::lock_guard tapLock(tap_.lock);
    tap_.format = format;
    tap_.block = std::move(block);
    // Dropped before the format is judged: one that fails the test below leaves no input, and
    // deliverCycle() then returns without calling the block.
    tap_.input.reset();
    tap_.cycle.clear();
    const uint32_t frames = cycleFrames(format);
    if (frames > 0 && format.channelCount > 0 && format.interleaved &&
        format.commonFormat == audio::CommonFormat::Float32) {
      tap_.input = std::make_unique<audio::MixInput>(
          audio::tenMillisecondCycles(static_cast<uint32_t>(format.sampleRate),
                                      format.channelCount),
          clock_->drifts(), clock_->stalls());
      tap_.cycle.assign(size_t{frames} * format.channelCount, 0.0f);
    }
  }
  if (!listener_) {
    listener_ = clock_->addListener([this](const auto& cycle) { deliverCycle(cycle); });
  }
}

void PulseAudioEngine::removeTapOnBus(int) {
  PulseConnection::Lock lock(connection_);
  // The clock's listeners never take the connection's lock.
  if (listener_) clock_->removeListener(*listener_);
  listener_.reset();
  // Once this lock is held no block is running, and a cycle still waiting in deliverCycle() finds
  // the block gone when it tests again.
  std::lock_guard tapLock(tap_.lock);
  tap_.block = nullptr;
  tap_.input.reset();
}

// The tap's lock is held while the block runs, so the block must not install or remove the tap:
// those calls take the connection's lock and then this one, the reverse order.
void PulseAudioEngine::deliverCycle(const audio::OutputClock::Cycle& cycle) {
  std::unique_lock lock(tap_.lock);
  if (!tap_.block || !tap_.input) return;
  // A stream that plays but is late is waited for a little, as the system mix waits.
  tap_.input->cycleFellDue(
      audio::OutputClock::behind(cycle, tap_.lastRender, audio::OutputClock::Clock::now()));
  // The wait gives up the lock, which lets onStreamRead() push the missing fragment. The deadline
  // counts from the due time, so a clock that woke late waits less, not longer.
  tap_.delivered.wait_until(lock, cycle.due + audio::OutputClock::kLateWait,
                            [this] { return !tap_.input || !tap_.input->late(); });
  if (!tap_.block || !tap_.input) return;
  // addCycleTo() sums into what is there, so the last cycle's samples must go; an input with
  // nothing to give then leaves silence.
  std::fill(tap_.cycle.begin(), tap_.cycle.end(), 0.0f);
  tap_.input->addCycleTo(tap_.cycle);
  // Its time on the clock: the system mix may have kept this cycle waiting for a late player.
  tap_.lastRender = cycle.due;
  const audio::AudioBuffer buffer{tap_.format.channelCount,
                                  static_cast<uint32_t>(tap_.cycle.size() * sizeof(float)),
                                  tap_.cycle.data()};
  if (auto view = audio::PcmBuffer::viewing(tap_.format, {&buffer, 1})) {
    const auto rate = static_cast<uint32_t>(tap_.format.sampleRate);
    tap_.block(*view,
               {audio::OutputClock::sampleTime(cycle.index, rate), tap_.input->pulledFrames()});
  }
}

Status PulseAudioEngine::start() {
  PulseConnection::Lock lock(connection_);
  if (stream_) return Status::success();
  if (const int status = connection_.connect(); status != 0) {
    return pulseError(status, "cannot connect to the sound server");
  }
  if (sourceName_.empty() || streamFormat_.sampleRate <= 0) {
    return pulseError(-PA_ERR_NOENTITY, "no default input device");
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(streamFormat_.sampleRate),
                            static_cast<uint8_t>(streamFormat_.channelCount)};
  if (!pa_sample_spec_valid(&spec)) {
    return pulseError(-PA_ERR_NOTSUPPORTED, "cannot record from \"" + sourceName_ + "\"");
  }
  stream_.reset(pa_stream_new(connection_.context(), "Pavrel Microphone", &spec, nullptr));
  if (!stream_) return pulseError(connection_.lastError(), "cannot record");
  pa_stream* stream = stream_.get();
  pa_stream_set_state_callback(stream, onStreamState, this);
  pa_stream_set_read_callback(stream, onStreamRead, this);
  pa_stream_set_moved_callback(stream, onStreamMoved, this);
  pa_stream_set_suspended_callback(stream, onStreamSuspended, this);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // One cycle per fragment: 480 frames of stereo float are 480 * 8 = 3840 bytes.
  attr.fragsize = cycleFrames(streamFormat_) * static_cast<uint32_t>(pa_frame_size(&spec));
  if (pa_stream_connect_record(stream, sourceName_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    const int status = connection_.lastError();
    closeStream();
    return pulseError(status, "cannot record from \"" + sourceName_ + "\"");
  }
  if (const int status = connection_.awaitStreamReady(stream); status != 0) {
    closeStream();
    return pulseError(status, "cannot record from \"" + sourceName_ + "\"");
  }
  // Set only now: until then onStreamState() leaves a failure to this method, and
  // checkDefaultSource() below does nothing without it.
  running_ = true;
  {
    std::lock_guard tapLock(tap_.lock);
    if (tap_.input) tap_.input->reopen();
  }
  // A default that changed while the stream was being set up raised no event we listened to
  // (a restarting PipeWire names a monitor first, then the real default): look once more.
  checkDefaultSource();
  return Status::success();
}

// Observers are not told, and the tap stays installed: its block goes on getting cycles, silent
// once the input has run out, and start() can resume it.
void PulseAudioEngine::stop() {
  PulseConnection::Lock lock(connection_);
  closeStream();
}

bool PulseAudioEngine::isRunning() {
  PulseConnection::Lock lock(connection_);
  return running_ && pa_stream_get_state(stream_.get()) == PA_STREAM_READY;
}

audio::AudioEngine::ObserverToken PulseAudioEngine::addConfigurationChangeObserver(
    std::function<void()> handler) {
  PulseConnection::Lock lock(connection_);
  const ObserverToken token = nextToken_++;
  observers_[token] = std::move(handler);
  return token;
}

void PulseAudioEngine::removeConfigurationChangeObserver(ObserverToken token) {
  PulseConnection::Lock lock(connection_);
  observers_.erase(token);
}

void PulseAudioEngine::closeStream() {
  // Cleared before the stream goes, so a state callback raised by its end is not taken for a
  // failure.
  running_ = false;
  defaultSourceQuery_.reset();
  stream_.reset();
  {
    // What it still holds plays out; then silence, without waiting for a stream that is gone.
    std::lock_guard tapLock(tap_.lock);
    if (tap_.input) tap_.input->close();
  }
  // A cycle waiting in deliverCycle() tests the closed input at once instead of sitting out its
  // deadline.
  tap_.delivered.notify_all();
}

void PulseAudioEngine::configurationChanged() {
  // Several causes can follow one event, such as a move and a new default; the first closes the
  // stream and the rest end here, so observers hear once per start().
  if (!running_) return;
  closeStream();
  // Copied: a handler may remove itself.
  std::vector<std::function<void()>> handlers;
  // One that an earlier handler removes in this round is still called.
  for (const auto& [token, handler] : observers_) handlers.push_back(handler);
  for (const auto& handler : handlers) handler();
}

void PulseAudioEngine::checkDefaultSource() {
  if (!running_) return;
  // A newer answer makes an older one moot.
  defaultSourceQuery_.reset(pa_context_get_server_info(
      connection_.context(),
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        // A failed query or a server without a default leaves the stream running.
        if (info && info->default_source_name && self->sourceName_ != info->default_source_name) {
          self->configurationChanged();
        }
      },
      this));
}

void PulseAudioEngine::onStreamState(pa_stream* stream, void* userdata) {
  auto* self = static_cast<PulseAudioEngine*>(userdata);
  self->connection_.signal();
  // A failure while start() waits is start()'s to report; later it means the stream was killed.
  if (pa_stream_get_state(stream) == PA_STREAM_FAILED && self->running_) {
    self->configurationChanged();
  }
}

void PulseAudioEngine::onStreamRead(pa_stream* stream, size_t readable, void* userdata) {
  auto* self = static_cast<PulseAudioEngine*>(userdata);
  Tap& tap = self->tap_;
  readFragments(stream, readable, self->streamFormat_.channelCount,
                [&tap](const audio::AudioBuffer& buffer) {
                  std::lock_guard lock(tap.lock);
                  if (!tap.input) return;
                  // Counted from the last cycle's due time and passed on in frames: 5 ms at 48000
                  // Hz makes 240.
                  const std::chrono::duration<double> since =
                      std::chrono::steady_clock::now() - tap.lastRender;
                  tap.input->push(
                      {static_cast<const float*>(buffer.data), buffer.dataByteSize / sizeof(float)},
                      std::max(0.0, since.count() * tap.format.sampleRate));
                });
  tap.delivered.notify_one();
}

void PulseAudioEngine::onStreamMoved(pa_stream*, void* userdata) {
  static_cast<PulseAudioEngine*>(userdata)->configurationChanged();
}

void PulseAudioEngine::onStreamSuspended(pa_stream* stream, void* userdata) {
  // The callback also comes on resuming, where the result is 0; a negative result is an error.
  // Neither closes the stream.
  if (pa_stream_is_suspended(stream) == 1) {
    static_cast<PulseAudioEngine*>(userdata)->configurationChanged();
  }
}

}  // namespace pavrel::pulse
