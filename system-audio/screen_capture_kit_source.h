#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "audio/audio_converter.h"
#include "audio/screen_capture.h"
#include "capture_sources.h"
#include "pcm_conversion.h"

namespace pavrel::system_audio {

class ScreenCaptureKitSource;

// A stream's audio output and delegate: converts every audio sample buffer to the output
// format and queues it on the output as one chunk ("sck"), and tells its source when the
// stream stopped. The converter is only touched on the stream's sample-handler queue.
class SystemAudioCapture : public audio::StreamOutput, public audio::StreamDelegate {
 public:
  SystemAudioCapture(std::weak_ptr<ScreenCaptureKitSource> manager,
                     std::shared_ptr<PcmOutput> output);

  void didOutputSampleBuffer(const audio::SampleBuffer& buffer,
                             audio::StreamOutputType type) override;
  void didStopWithError(const Error& error) override;

 private:
  const audio::AudioFormat outputFormat_;
  std::unique_ptr<audio::AudioConverter> converter_;
  ConversionBuffer conversion_;
  const std::weak_ptr<ScreenCaptureKitSource> manager_;
  const std::shared_ptr<PcmOutput> output_;
};

// What the computer plays, through a display capture stream that carries its audio. Writes
// standard output itself, so it serves system mode only. When the stream stops with an error,
// a restart task starts a new one, once a second until one runs.
class ScreenCaptureKitSource : public SystemAudioSource,
                               public std::enable_shared_from_this<ScreenCaptureKitSource> {
 public:
  // How the restart task is launched and waits between attempts; tests drive both.
  struct Scheduler {
    std::function<void(std::function<void()>)> runAsync;
    std::function<void(std::chrono::milliseconds)> sleep;
  };
  static Scheduler realScheduler();

  static std::shared_ptr<ScreenCaptureKitSource> create(
      std::shared_ptr<audio::ScreenCapture> screenCapture, std::shared_ptr<PcmOutput> output,
      Scheduler scheduler = realScheduler());
  ~ScreenCaptureKitSource() override;

  // Starts one stream; returns once audio flows, or with the error that stopped it.
  Status start() override;
  // No restart begins afterwards; the stream is stopped without waiting for it.
  void stop() override;
  // Begins the restart task unless stopped or one already runs.
  void handleStreamStopped();

  bool hasStream() const;

 private:
  ScreenCaptureKitSource(std::shared_ptr<audio::ScreenCapture> screenCapture,
                         std::shared_ptr<PcmOutput> output, Scheduler scheduler);
  Status startStream();
  void restart();

  const std::shared_ptr<audio::ScreenCapture> screenCapture_;
  const std::shared_ptr<PcmOutput> output_;
  const Scheduler scheduler_;
  // Reached from the stop notice, the restart task, start() and stop().
  mutable std::mutex mutex_;
  // The stream keeps its capture object (output and delegate) alive for as long as it lives.
  std::shared_ptr<audio::CaptureStream> stream_;
  bool restarting_ = false;
  bool stopped_ = false;
};

}  // namespace pavrel::system_audio
