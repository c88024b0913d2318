#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/audio_converter.h"
#include "audio/audio_engine.h"
#include "capture_sources.h"
#include "pcm_conversion.h"

namespace pavrel::system_audio {

// The default microphone through an audio engine: each captured buffer is converted to the
// output format and handed to onPcm with its place on the process's clock. When the engine
// reports a configuration change the source restarts it, retrying once a second until it
// succeeds or the source is stopped; meanwhile the tap installed last goes on delivering
// silence, so the microphone's time never stops.
class MicrophoneSource : public MicrophoneCapture,
                         public std::enable_shared_from_this<MicrophoneSource> {
 public:
  // Runs one work item on a shared worker thread.
  using RunAsync = std::function<void(std::function<void()>)>;
  // Blocks the calling worker for the pause between restart attempts (one second).
  using Pause = std::function<void()>;

  static std::shared_ptr<MicrophoneSource> create(std::unique_ptr<audio::AudioEngine> engine);
  static std::shared_ptr<MicrophoneSource> create(std::unique_ptr<audio::AudioEngine> engine,
                                                  RunAsync runAsync, Pause pause);

  // Set before start(); called on the engine's capture thread.
  void setOnPcm(PcmCallback onPcm) override { onPcm_ = std::move(onPcm); }
  Status start() override;
  // Ends capture for good; safe to call more than once and from any thread.
  void stop() override;
  // Samples at the output rate by which the engine's reading onto the process's clock has moved
  // the microphone's sound earlier than its drift alone would, summed over every tap since the
  // start (audio::AudioTimeStamp::pulledFrames), up to the chunk onPcm has now. The echo
  // canceller follows its echo path by it. On the capture thread, like onPcm.
  double pulledSamples() const { return pulled_; }

 private:
  MicrophoneSource(std::unique_ptr<audio::AudioEngine> engine, RunAsync runAsync, Pause pause);
  // One installed tap's conversion, made with it and used only by it, on the capture thread.
  struct TapConversion {
    std::unique_ptr<audio::AudioConverter> converter;
    ConversionBuffer buffer;
    double inputRate = 0;
    double pulledFrames = 0;  // the tap's last, at its input rate
  };

  Status startEngine();
  void handle(TapConversion& conversion, const audio::PcmBuffer& buffer,
              const audio::AudioTimeStamp& when);
  void restartEngine();

  std::unique_ptr<audio::AudioEngine> engine_;
  const audio::AudioFormat outputFormat_;
  PcmCallback onPcm_;
  double pulled_ = 0;
  std::atomic<bool> stopped_{false};
  // Held by stop() and by each restart attempt, from its check of stopped_ until the engine
  // runs: a stop() that comes meanwhile waits and then stops the new run, rather than
  // finishing first and leaving the engine started behind it.
  std::mutex lifecycle_;
  std::optional<audio::AudioEngine::ObserverToken> configObserver_;
  const RunAsync runAsync_;
  const Pause pause_;
};

}  // namespace pavrel::system_audio
