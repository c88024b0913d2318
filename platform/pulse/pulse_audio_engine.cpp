#include "pulse/pulse_audio_engine.h"

#include <vector>

namespace pavrel::pulse {

PulseAudioEngine::PulseAudioEngine(ClientIdentity identity)
    : connection_(std::move(identity), "pavrel-mic-io") {
  connection_.setEventHandler(
      PA_SUBSCRIPTION_MASK_SERVER, [this](pa_subscription_event_type_t type, uint32_t) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
          checkDefaultSource();
        }
      });
  connection_.setLostHandler([this] { configurationChanged(); });
}

PulseAudioEngine::~PulseAudioEngine() {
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
  format.sampleRate = source->rate;
  format.channelCount = source->channels;
  return format;
}

void PulseAudioEngine::installTapOnBus(int, uint32_t bufferSize, const audio::AudioFormat& format,
                                       audio::TapBlock block) {
  PulseConnection::Lock lock(connection_);
  tapBufferSize_ = bufferSize;
  tapFormat_ = format;
  tapBlock_ = std::move(block);
}

void PulseAudioEngine::removeTapOnBus(int) {
  PulseConnection::Lock lock(connection_);
  tapBlock_ = nullptr;
}

Status PulseAudioEngine::start() {
  PulseConnection::Lock lock(connection_);
  if (stream_) return Status::success();
  if (const int status = connection_.connect(); status != 0) {
    return pulseError(status, "cannot connect to the sound server");
  }
  if (sourceName_.empty() || tapFormat_.sampleRate <= 0) {
    return pulseError(-PA_ERR_NOENTITY, "no default input device");
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(tapFormat_.sampleRate),
                            static_cast<uint8_t>(tapFormat_.channelCount)};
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
  attr.fragsize = tapBufferSize_ * static_cast<uint32_t>(pa_frame_size(&spec));
  if (pa_stream_connect_record(stream, sourceName_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    const int status = connection_.lastError();
    closeStream();
    return pulseError(status, "cannot record from \"" + sourceName_ + "\"");
  }
  if (const int status = connection_.awaitStreamReady(stream); status != 0) {
    closeStream();
    return pulseError(status, "cannot record from \"" + sourceName_ + "\"");
  }
  running_ = true;
  // A default that changed while the stream was being set up raised no event we listened to
  // (a restarting PipeWire names a monitor first, then the real default): look once more.
  checkDefaultSource();
  return Status::success();
}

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
  running_ = false;
  defaultSourceQuery_.reset();
  stream_.reset();
}

void PulseAudioEngine::configurationChanged() {
  if (!running_) return;
  closeStream();
  // Copied: a handler may remove itself.
  std::vector<std::function<void()>> handlers;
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
  readFragments(stream, readable, self->tapFormat_.channelCount,
                [self](const audio::AudioBuffer& buffer) {
                  if (!self->tapBlock_) return;
                  if (auto view = audio::PcmBuffer::viewing(self->tapFormat_, {&buffer, 1})) {
                    self->tapBlock_(*view);
                  }
                });
}

void PulseAudioEngine::onStreamMoved(pa_stream*, void* userdata) {
  static_cast<PulseAudioEngine*>(userdata)->configurationChanged();
}

void PulseAudioEngine::onStreamSuspended(pa_stream* stream, void* userdata) {
  if (pa_stream_is_suspended(stream) == 1) {
    static_cast<PulseAudioEngine*>(userdata)->configurationChanged();
  }
}

}  // namespace pavrel::pulse
