/*
 * Captures the computer's audio through a stream on the first display and replaces the stream when
 * it stops with an error. startStream() makes a SystemAudioCapture that is both the stream's
 * output and its delegate, so buffers and the stop notice arrive at the same object. A stop notice
 * travels through handleStreamStopped() to restart(), which calls startStream() until it succeeds
 * or the source is stopped. The mutex guards stream_, restarting_ and stopped_, and is not held
 * during calls into the stream. Nothing clears stopped_, so a stopped source stays stopped.
 */
#include "screen_capture_kit_source.h"

#include <limits>
#include <string>
#include <thread>

#include "dispatch/async_task.h"
#include "io/stream_write.h"

namespace pavrel::system_audio {

namespace {

constexpr const char* kQueueLabel = "com.pavrel.system-audio";

audio::StreamConfiguration streamConfiguration() {
  audio::StreamConfiguration configuration;
  configuration.capturesAudio = true;
  // False keeps this process's own sound in the capture.
  configuration.excludesCurrentProcessAudio = false;
  configuration.sampleRate = 48000;
  configuration.channelCount = 2;
  // The video side is never received; keep it as small and slow as it goes.
  configuration.width = 2;
  configuration.height = 2;
  configuration.minimumFrameInterval = {1, 60};
  configuration.queueDepth = 5;
  return configuration;
}

}  // namespace

// The manager is held weakly because the source owns the stream and the stream keeps this object
// alive; a strong pointer would close the cycle and none of them would be freed.
SystemAudioCapture::SystemAudioCapture(std::weak_ptr<ScreenCaptureKitSource> manager,
                                       std::shared_ptr<PcmOutput> output)
    : outputFormat_(outputFormat()), manager_(std::move(manager)), output_(std::move(output)) {}

void SystemAudioCapture::didOutputSampleBuffer(const audio::SampleBuffer& buffer,
                                               audio::StreamOutputType type) {
  if (type != audio::StreamOutputType::Audio || !buffer.valid || !buffer.dataReady) return;
  if (!buffer.format || !buffer.audioBufferList) return;
  auto input = audio::PcmBuffer::viewing(*buffer.format, *buffer.audioBufferList);
  if (!input || buffer.numSamples <= 0) return;
  // The 64-bit count is clamped before the cast, which would otherwise wrap: 4294967296 samples
  // would become 0 frames instead of 4294967295.
  const int64_t maxFrames = std::numeric_limits<uint32_t>::max();
  input->setFrameLength(static_cast<uint32_t>(std::min(buffer.numSamples, maxFrames)));
  if (input->frameLength() == 0) return;

  // The converter is kept while the format stays the same and rebuilt when a buffer arrives in
  // another one, so a format change in mid-stream is followed.
  if (!converter_ || converter_->inputFormat() != *buffer.format) {
    // A failed converter is tried again with the next buffer.
    converter_ = audio::AudioConverter::create(*buffer.format, outputFormat_);
    if (!converter_) return;
  }
  const auto chunk = conversion_.convert(*converter_, *input);
  if (!chunk.empty() && output_) output_->write(chunk, PcmOutput::Label::Sck);
}

void SystemAudioCapture::didStopWithError(const Error& error) {
  io::writeStderrLine("ScreenCaptureKit stream stopped: " + error.description);
  // A notice that arrives after the source is gone finds no manager and ends here.
  if (auto manager = manager_.lock()) manager->handleStreamStopped();
}

ScreenCaptureKitSource::Scheduler ScreenCaptureKitSource::realScheduler() {
  return {dispatch::runAsyncTask,
          [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }};
}

// The source must be owned by a shared_ptr, since shared_from_this() throws otherwise. The
// constructor is private, which rules out std::make_shared.
std::shared_ptr<ScreenCaptureKitSource> ScreenCaptureKitSource::create(
    std::shared_ptr<audio::ScreenCapture> screenCapture, std::shared_ptr<PcmOutput> output,
    Scheduler scheduler) {
  return std::shared_ptr<ScreenCaptureKitSource>(new ScreenCaptureKitSource(
      std::move(screenCapture), std::move(output), std::move(scheduler)));
}

ScreenCaptureKitSource::ScreenCaptureKitSource(std::shared_ptr<audio::ScreenCapture> screenCapture,
                                               std::shared_ptr<PcmOutput> output,
                                               Scheduler scheduler)
    : screenCapture_(std::move(screenCapture)),
      output_(std::move(output)),
      scheduler_(std::move(scheduler)) {}

ScreenCaptureKitSource::~ScreenCaptureKitSource() = default;

Status ScreenCaptureKitSource::start() {
  return startStream();
}

// Makes a single attempt, for start() and restart() alike. The stream is stored only after
// startCapture() succeeded, so an early return leaves stream_ as it was.
Status ScreenCaptureKitSource::startStream() {
  audio::ShareableContent content;
  if (Status found = screenCapture_->shareableContent(false, true, &content); !found.ok()) {
    return found;
  }
  if (content.displays.empty()) {
    return Error{"PavrelSystemAudio", 1, "No display is available for system audio capture."};
  }
  const audio::ContentFilter filter{content.displays.front(), {}};
  auto capture = std::make_shared<SystemAudioCapture>(weak_from_this(), output_);
  std::shared_ptr<audio::CaptureStream> stream =
      screenCapture_->makeStream(filter, streamConfiguration(), capture);
  if (!stream) return Error{"PavrelSystemAudio", 2, "The capture stream could not be made."};
  if (Status added = stream->addStreamOutput(capture, audio::StreamOutputType::Audio, kQueueLabel);
      !added.ok()) {
    return added;
  }
  if (Status started = stream->startCapture(); !started.ok()) return started;

  std::shared_ptr<audio::CaptureStream> unwanted;
  {
    std::lock_guard lock(mutex_);
    // A restart that finishes after stop() must not leave a stream running in a stopped source.
    if (stopped_) {
      unwanted = std::move(stream);
    } else {
      stream_ = std::move(stream);
    }
  }
  // Stopped after the lock is released, as the mutex is not recursive and a stop notice raised
  // during the call would need it. The result is still success, which also ends the loop in
  // restart().
  if (unwanted) (void)unwanted->stopCapture();
  return Status::success();
}

// Setting the flag and taking the stream under one lock leaves no gap for a concurrent
// startStream(): either its stream is already stored and taken here, or it sees stopped_ and stops
// the stream itself.
void ScreenCaptureKitSource::stop() {
  std::shared_ptr<audio::CaptureStream> stream;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stream = std::move(stream_);
  }
  if (stream) {
    scheduler_.runAsync([stream = std::move(stream)] { (void)stream->stopCapture(); });
  }
}

// The check and the flag share one lock, so two notices at once launch one task. The task holds a
// shared_ptr, which keeps the source alive through all its retries.
void ScreenCaptureKitSource::handleStreamStopped() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || restarting_) return;
    restarting_ = true;
  }
  scheduler_.runAsync([self = shared_from_this()] { self->restart(); });
}

bool ScreenCaptureKitSource::hasStream() const {
  std::lock_guard lock(mutex_);
  return stream_ != nullptr;
}

void ScreenCaptureKitSource::restart() {
  std::shared_ptr<audio::CaptureStream> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(stream_);
  }
  if (old) (void)old->stopCapture();
  old.reset();

  // restarting_ stays true across failed attempts and sleeps, so further notices start no second
  // task. A stop() during the sleep is noticed at the next pass, after at most the rest of that
  // second plus any scheduling delay.
  for (int attempt = 1;; ++attempt) {
    {
      // Nothing would take the new stream's audio after stop(): give up instead.
      std::lock_guard lock(mutex_);
      if (stopped_) {
        restarting_ = false;
        return;
      }
    }
    if (Status started = startStream(); started.ok()) {
      io::writeStderrLine("PAVREL_DEBUG: capture restarted after stop (attempt " +
                          std::to_string(attempt) + ")");
      std::lock_guard lock(mutex_);
      restarting_ = false;
      return;
    } else {
      io::writeStderrLine("PAVREL_DEBUG: restart attempt " + std::to_string(attempt) +
                          " failed: " + started.error().description);
    }
    scheduler_.sleep(std::chrono::seconds(1));
  }
}

}  // namespace pavrel::system_audio
