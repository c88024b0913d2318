#include "mixed_source.h"

#include <algorithm>
#include <string>

#include "io/env_number.h"
#include "io/stream_write.h"

namespace pavrel::system_audio {

namespace {

constexpr int64_t kDefaultTail = 2048;

bool echoCancellationEnabled() {
  const auto value = io::environmentValue("PAVREL_AEC");
  return !(value && *value == "0");
}

int64_t echoTail() {
  return io::parseInt64(io::environmentValue("PAVREL_AEC_TAIL").value_or(""))
      .value_or(kDefaultTail);
}

}  // namespace

Status checkEchoTail() {
  const int64_t tail = echoTail();
  // Two seconds outlast any room and any output latency the delay stage leaves over; beyond
  // that speexdsp's buffers grow with the tail until it runs out of memory or of time.
  const auto longest = static_cast<int64_t>(2 * outputSampleRate());
  if (tail >= 1 && tail <= longest) return Status::success();
  return Error{"PavrelSystemAudio", 0,
               "PAVREL_AEC_TAIL=" + io::environmentValue("PAVREL_AEC_TAIL").value_or("") +
                   " is not a usable echo tail: give a length in samples from 1 to " +
                   std::to_string(longest) + " (two seconds at the output rate)"};
}

MixedSource::MixedSource(std::shared_ptr<ProcessTapSource> tap,
                         std::shared_ptr<MicrophoneSource> mic, std::shared_ptr<PcmOutput> output)
    : tap_(std::move(tap)), mic_(std::move(mic)) {
  const bool enabled = echoCancellationEnabled();
  const int64_t tail = echoTail();
  aec_ = std::make_shared<EchoCanceller>(static_cast<int64_t>(outputSampleRate()), tail, enabled);
  // The mixer wakes once per hand-off of the canceller, not once per frame pair.
  mixer_ = std::make_shared<Mixer>(std::move(output), outputSampleRate(),
                                   EchoCanceller::kFramesPerWake * aec_->frame());
  io::writeStderrLine(std::string("PAVREL_DEBUG: mixed AEC enabled=") +
                      (enabled ? "true" : "false") + " tail=" + std::to_string(tail));
}

Status MixedSource::start() {
  aec_->onFrame = [mixer = mixer_](std::span<const int16_t> far, std::span<const int16_t> near) {
    mixer->addSystem(far);
    mixer->addMic(near);
  };
  const double rate = outputSampleRate();
  // Half a cycle of the clock absorbs a resampler's rounding; 50 ms is as long as the system
  // sound waits for a microphone that is late before it counts as away.
  join_ = std::make_shared<TimelineJoin>(
      std::max<int64_t>(static_cast<int64_t>(rate / 200), 1), static_cast<int64_t>(rate / 20),
      [aec = aec_](TimelineJoin::Side side, std::span<const int16_t> samples) {
        if (side == TimelineJoin::kFar) {
          aec->addFar(samples);
        } else {
          aec->addNear(samples);
        }
      });
  tap_->onPcm = [join = join_](std::span<const int16_t> chunk, int64_t position) {
    join->add(TimelineJoin::kFar, chunk, position);
  };
  // The microphone's source calls this itself, on its capture thread: `mic` is alive meanwhile.
  mic_->setOnPcm([join = join_, aec = aec_, mic = mic_.get()](std::span<const int16_t> chunk,
                                                              int64_t position) {
    aec->setNearPulled(mic->pulledSamples());
    join->add(TimelineJoin::kNear, chunk, position);
  });
  if (Status started = tap_->start(); !started.ok()) return started;
  return mic_->start();
}

void MixedSource::stop() {
  mic_->stop();
  tap_->stop();
}

}  // namespace pavrel::system_audio
