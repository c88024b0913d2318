/*
 * Captures the microphone through an engine tap, converts each buffer to the output format and
 * passes it to onPcm_ with its clock position. Audio runs from the tap through handle() on the
 * capture thread, while start(), stop() and the restart worker control the engine from other
 * threads. Both start() and restartEngine() go through startEngine(), which installs a new tap
 * with its own conversion state. A restart shares stopped_ and lifecycle_ with stop(), and a
 * source once stopped is not restarted.
 */
#include "microphone_source.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "dispatch/async_task.h"
#include "io/number_format.h"
#include "io/stream_write.h"

namespace pavrel::system_audio {

namespace {

constexpr int kBus = 0;
constexpr uint32_t kTapBufferSize = 1024;

}  // namespace

std::shared_ptr<MicrophoneSource> MicrophoneSource::create(
    std::unique_ptr<audio::AudioEngine> engine) {
  return create(
      std::move(engine),
      [](std::function<void()> work) { dispatch::runAsyncTask(std::move(work)); },
      [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
}

std::shared_ptr<MicrophoneSource> MicrophoneSource::create(
    std::unique_ptr<audio::AudioEngine> engine, RunAsync runAsync, Pause pause) {
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<MicrophoneSource>(
      new MicrophoneSource(std::move(engine), std::move(runAsync), std::move(pause)));
}

MicrophoneSource::MicrophoneSource(std::unique_ptr<audio::AudioEngine> engine, RunAsync runAsync,
                                   Pause pause)
    : engine_(std::move(engine)),
      outputFormat_(outputFormat()),
      runAsync_(std::move(runAsync)),
      pause_(std::move(pause)) {}

Status MicrophoneSource::startEngine() {
  auto& input = engine_->inputNode();
  const audio::AudioFormat inputFormat = input.inputFormatForBus(kBus);
  // No device to read a format from: the tap installed last goes on with silence, and the
  // start below says what is missing.
  if (inputFormat.sampleRate > 0) {
    auto conversion = std::make_shared<TapConversion>();
    conversion->converter = audio::AudioConverter::create(inputFormat, outputFormat_);
    conversion->inputRate = inputFormat.sampleRate;
    // The source owns the engine, so a strong pointer in the tap's callback could keep both alive
    // in a cycle.
    std::weak_ptr<MicrophoneSource> weak = weak_from_this();
    // Replaces the tap before, with its conversion, at once.
    input.installTapOnBus(
        kBus, kTapBufferSize, inputFormat,
        [weak, conversion](const audio::PcmBuffer& buffer, const audio::AudioTimeStamp& when) {
          if (auto self = weak.lock()) self->handle(*conversion, buffer, when);
        });
  }
  engine_->prepare();
  // The tap stays installed on failure: start() removes it, a restart keeps it for the next
  // attempt.
  if (Status started = engine_->start(); !started.ok()) return started;
  io::writeStderrLine(
      "PAVREL_DEBUG: microphone input=" + io::formatShortestDouble(inputFormat.sampleRate) +
      "Hz ch=" + std::to_string(inputFormat.channelCount));
  return Status::success();
}

Status MicrophoneSource::start() {
  if (Status started = startEngine(); !started.ok()) {
    engine_->inputNode().removeTapOnBus(kBus);
    return started;
  }
  std::weak_ptr<MicrophoneSource> weak = weak_from_this();
  // Registered only after a successful start, so a failed one leaves no observer behind. The
  // restart is handed to a worker because it may block in pause_() between attempts.
  configObserver_ = engine_->addConfigurationChangeObserver([weak] {
    auto source = weak.lock();
    if (!source) return;
    source->runAsync_([weak] {
      if (auto self = weak.lock()) self->restartEngine();
    });
  });
  return Status::success();
}

void MicrophoneSource::restartEngine() {
  if (stopped_) return;
  io::writeStderrLine("PAVREL_DEBUG: microphone engine changed, restarting");
  for (int attempt = 1;; ++attempt) {
    {
      std::lock_guard lock(lifecycle_);
      // The check above runs without the lock and may be out of date; this one decides, as stop()
      // sets the flag under lifecycle_.
      if (stopped_) return;
      if (engine_->isRunning()) engine_->stop();
      Status started = startEngine();
      if (started.ok()) {
        io::writeStderrLine("PAVREL_DEBUG: microphone restarted (attempt " +
                            std::to_string(attempt) + ")");
        return;
      }
      io::writeStderrLine("PAVREL_DEBUG: microphone restart attempt " + std::to_string(attempt) +
                          " failed: " + started.error().description);
    }
    // Outside the lock, so stop() waits for at most the attempt under way, not for the pause.
    pause_();
  }
}

void MicrophoneSource::stop() {
  std::lock_guard lock(lifecycle_);
  stopped_ = true;
  if (configObserver_) {
    engine_->removeConfigurationChangeObserver(*configObserver_);
    // Cleared so that a second stop() does not remove the same token again.
    configObserver_.reset();
  }
  engine_->inputNode().removeTapOnBus(kBus);
  engine_->stop();
}

void MicrophoneSource::handle(TapConversion& conversion, const audio::PcmBuffer& buffer,
                              const audio::AudioTimeStamp& when) {
  if (!conversion.converter || buffer.frameLength() == 0) return;
  // pulledFrames is a running total, so only its growth counts: from 96 to 144 at 48000 Hz in and
  // 16000 Hz out adds 48 / 3 = 16 samples. It is added before the empty check, so a buffer that
  // yields no samples still counts, and before onPcm_, whose receiver may read pulledSamples().
  const auto chunk = conversion.buffer.convert(*conversion.converter, buffer);
  // A new tap's stream starts from nothing pulled: the sum goes on from where the last left it.
  pulled_ += (when.pulledFrames - std::exchange(conversion.pulledFrames, when.pulledFrames)) *
             (outputFormat_.sampleRate / conversion.inputRate);
  if (chunk.empty()) return;
  if (onPcm_) onPcm_(chunk, clockPosition(when, conversion.inputRate, outputFormat_.sampleRate));
}

}  // namespace pavrel::system_audio
