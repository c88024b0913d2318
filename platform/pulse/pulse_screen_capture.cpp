/*
 * Lists the sound server's sinks as displays and records what one of them plays. Listing runs over
 * one query connection, and the sink name it yields goes through the filter into a new stream.
 * Starting that stream opens its own connection, looks the sink up by name and records from its
 * monitor. From then on the mainloop thread passes fragments to the audio output, or one error to
 * the delegate. Calls from outside take the connection's lock, which callbacks already hold, and
 * that lock guards the stream and its running flag.
 */
#include "pulse/pulse_screen_capture.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace pavrel::pulse {

namespace {

constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;
constexpr const char* kStreamName = "Pavrel System Audio (display)";

// One record stream on a sink's monitor with its own connection.
class PulseCaptureStream : public audio::CaptureStream {
 public:
  // Out-of-range numbers are clamped so that the narrowing casts cannot turn them into usable
  // ones: 258 channels would wrap to 2, but become 255, which startCapture() rejects. A negative
  // rate becomes 0 and is rejected too.
  PulseCaptureStream(ClientIdentity identity, std::string sinkName,
                     const audio::StreamConfiguration& configuration,
                     std::shared_ptr<audio::StreamDelegate> delegate)
      : identity_(std::move(identity)),
        sinkName_(std::move(sinkName)),
        spec_{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(std::max(configuration.sampleRate, 0)),
              static_cast<uint8_t>(std::clamp(configuration.channelCount, 0, 255))},
        capturesAudio_(configuration.capturesAudio),
        delegate_(std::move(delegate)) {}

  // The lock is not taken on the mainloop thread, where the running callback holds it already.
  ~PulseCaptureStream() override {
    if (!connection_) return;
    if (connection_->inMainloopThread()) {
      // Released from one of our own callbacks: the mainloop cannot stop itself, so it is
      // torn down on a thread of its own once the callback has returned.
      closeStream();
      // The thread's body is empty: destroying its capture is what ends the connection. The stream
      // is closed before this, so no callback reaches the destroyed object meanwhile.
      std::thread([connection = std::move(connection_)] {}).detach();
      return;
    }
    {
      PulseConnection::Lock lock(*connection_);
      closeStream();
    }
    // The lock above must be gone before the connection it was made on.
    connection_.reset();
  }

  // A later audio output replaces the earlier one.
  Status addStreamOutput(std::shared_ptr<audio::StreamOutput> output, audio::StreamOutputType type,
                         const std::string&) override {
    if (!output) return pulseError(-PA_ERR_INVALID, "no stream output given");
    // Only audio is ever delivered; a screen output would simply never be called.
    if (type == audio::StreamOutputType::Audio) audioOutput_ = std::move(output);
    return Status::success();
  }

  // Works once per object: after the connection is made, a failed start or a stop leaves it in
  // place, and another start returns PA_ERR_BADSTATE.
  Status startCapture() override {
    if (connection_) return pulseError(-PA_ERR_BADSTATE, "the stream was started already");
    if (!pa_sample_spec_valid(&spec_)) {
      return pulseError(-PA_ERR_INVALID, "unusable stream configuration");
    }
    connection_ = std::make_unique<PulseConnection>(identity_, "pavrel-sck-io");
    PulseConnection::Lock lock(*connection_);
    if (const int status = connection_->connect(); status != 0) {
      return pulseError(status, "cannot connect to the sound server");
    }
    const auto sink = connection_->sinkInfo(sinkName_);
    if (!sink || sink->monitorSourceName.empty()) {
      return pulseError(-PA_ERR_NOENTITY, "the sink " + sinkName_ + " is not there");
    }
    pa_channel_map map;
    // Extends the default layout with auxiliary positions for channel counts that have none, where
    // pa_channel_map_init_auto() would fail.
    pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_.reset(pa_stream_new(connection_->context(), kStreamName, &spec_, &map));
    if (!stream_) return pulseError(connection_->lastError(), "cannot make the record stream");
    pa_stream* stream = stream_.get();
    // Set before connecting, so that no state change is missed. While running_ is still false
    // onState() only signals, and a failure during the start is returned from here instead of
    // going to the delegate.
    pa_stream_set_state_callback(stream, onState, this);
    // Without audio capture the stream still connects and reports its end, but no samples are
    // delivered.
    if (capturesAudio_) pa_stream_set_read_callback(stream, onRead, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // At 48000 Hz in stereo, 20 ms is 960 frames of 8 bytes, so 7680 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragment, &spec_));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, sink->monitorSourceName.c_str(), &attr, flags) < 0) {
      // Read before closing, because disconnecting the stream can set the context's error anew.
      const int status = connection_->lastError();
      closeStream();
      return pulseError(status, "cannot record from " + sink->monitorSourceName);
    }
    if (const int status = connection_->awaitStreamReady(stream); status != 0) {
      closeStream();
      return pulseError(status, "cannot record from " + sink->monitorSourceName);
    }
    running_ = true;
    return Status::success();
  }

  // A stream that has already ended by itself is still released here, but the call returns
  // PA_ERR_BADSTATE, as does a second stop.
  Status stopCapture() override {
    if (!connection_) return pulseError(-PA_ERR_BADSTATE, "the stream was never started");
    PulseConnection::Lock lock(*connection_);
    const bool wasRunning = running_;
    closeStream();
    if (!wasRunning) return pulseError(-PA_ERR_BADSTATE, "the stream is not running");
    return Status::success();
  }

 private:
  // With the lock held. No callback of this stream runs afterwards.
  void closeStream() {
    running_ = false;
    stream_.reset();
  }

  static void onState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseCaptureStream*>(userdata);
    self->connection_->signal();
    const auto state = pa_stream_get_state(stream);
    // Good means creating or ready, so only a failed or terminated stream goes on. Clearing
    // running_ before the delegate is told keeps the end from being reported twice.
    if (!self->running_ || PA_STREAM_IS_GOOD(state)) return;
    // Killed with its sink, or the connection is gone: it will not deliver again.
    self->running_ = false;
    const Error error = pulseError(self->connection_->lastError(), "the system audio stream ended");
    // The delegate may release this stream's owner; keep the delegate alive for the call.
    if (auto delegate = self->delegate_) delegate->didStopWithError(error);
  }

  static void onRead(pa_stream* stream, size_t readable, void* userdata) {
    auto* self = static_cast<PulseCaptureStream*>(userdata);
    const uint32_t frameBytes = static_cast<uint32_t>(pa_frame_size(&self->spec_));
    const audio::AudioFormat format{audio::CommonFormat::Float32, double(self->spec_.rate),
                                    self->spec_.channels, true};
    readFragments(stream, readable, self->spec_.channels, [&](const audio::AudioBuffer& buffer) {
      if (!self->audioOutput_) return;
      audio::SampleBuffer sample;
      sample.valid = true;
      sample.dataReady = true;
      sample.format = format;
      // Counts frames, not single floats: 7680 bytes of stereo give 960.
      sample.numSamples = buffer.dataByteSize / frameBytes;
      // The list points at the fragment being read, so an output that keeps samples must copy them
      // before it returns.
      sample.audioBufferList = std::span<const audio::AudioBuffer>(&buffer, 1);
      self->audioOutput_->didOutputSampleBuffer(sample, audio::StreamOutputType::Audio);
    });
  }

  const ClientIdentity identity_;
  const std::string sinkName_;
  const pa_sample_spec spec_;
  const bool capturesAudio_;
  std::shared_ptr<audio::StreamDelegate> delegate_;
  std::shared_ptr<audio::StreamOutput> audioOutput_;
  // Made by startCapture(); its mainloop thread runs every callback below.
  std::unique_ptr<PulseConnection> connection_;
  PulseStream stream_;  // after the connection: released first
  // True from the stream being ready until it is closed or killed.
  bool running_ = false;
};

// Carries both the result and the connection to wake through the callback's single userdata
// pointer.
struct SinkList {
  PulseConnection* connection;
  std::vector<std::pair<uint32_t, std::string>> sinks;  // index, name
};

}  // namespace

PulseScreenCapture::PulseScreenCapture(ClientIdentity identity)
    : identity_(identity), queries_(std::move(identity), "pavrel-sck-query") {}

Status PulseScreenCapture::shareableContent(bool, bool, audio::ShareableContent* content) {
  PulseConnection::Lock lock(queries_);
  if (const int status = queries_.connect(); status != 0) {
    return pulseError(status, "cannot connect to the sound server");
  }
  const auto server = queries_.serverInfo();
  if (!server) return pulseError(queries_.lastError(), "cannot read the sound server's state");
  SinkList list{&queries_, {}};
  // The list lives on this stack frame, so the operation must be finished or cancelled before the
  // function returns.
  queries_.await(PulseOperation(pa_context_get_sink_info_list(
      queries_.context(),
      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* found = static_cast<SinkList*>(userdata);
        // Entries come with eol 0. The end of the list and an error both come with a nonzero eol,
        // and either must wake the waiting caller.
        if (eol == 0 && info && info->name) found->sinks.emplace_back(info->index, info->name);
        if (eol != 0) found->connection->signal();
      },
      &list)));
  // A connection lost midway may leave the list empty or cut short, which would otherwise pass for
  // a full answer.
  if (!queries_.ready()) {
    return pulseError(queries_.lastError(), "cannot list the sound server's sinks");
  }
  // The default sink is what the computer plays to: it comes first, the rest by index.
  std::stable_sort(list.sinks.begin(), list.sinks.end(), [&](const auto& a, const auto& b) {
    // With sinks 0, 3 and 5 and 3 the default, the order becomes 3, 0, 5. If no name matches the
    // default, it is plain index order.
    const bool aDefault = a.second == server->defaultSinkName;
    const bool bDefault = b.second == server->defaultSinkName;
    return aDefault != bDefault ? aDefault : a.first < b.first;
  });
  // Touched only after the last failure return, so a failed call leaves the caller's content as it
  // was.
  content->displays.clear();
  for (const auto& [index, name] : list.sinks) content->displays.push_back({index, name});
  return Status::success();
}

// Does not contact the server: a sink that has gone since the listing shows up as an error from
// startCapture().
std::unique_ptr<audio::CaptureStream> PulseScreenCapture::makeStream(
    const audio::ContentFilter& filter, const audio::StreamConfiguration& configuration,
    std::shared_ptr<audio::StreamDelegate> delegate) {
  return std::make_unique<PulseCaptureStream>(identity_, filter.display.name, configuration,
                                              std::move(delegate));
}

}  // namespace pavrel::pulse
