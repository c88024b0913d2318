/*
 * Pairs system and microphone samples and writes their weighted sum. The add methods push into the
 * inbox and, when it asks for a wake-up, queue pull(), which empties it into two FIFOs through
 * drain(). That mixes the length both sides share and keeps the rest for a later pull, unless one
 * side has grown past the limit while the other is empty.
 */
#include "mixer.h"

#include <algorithm>

#include "pcm_stream.h"

namespace pavrel::system_audio {

int16_t saturate(double s) {
  return static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0));
}

Mixer::Mixer(std::shared_ptr<PcmOutput> output, double sampleRate, int64_t wakeAfter)
    : output_(std::move(output)),
      inbox_("mixer", sampleRate, 8192,
             {.bothReach = std::max<int64_t>(wakeAfter, 1), .eitherBeyond = kStarveLimit}) {}

void Mixer::addSystem(std::span<const int16_t> samples) {
  if (inbox_.push(0, samples)) queue_.async([this] { pull(); });
}

void Mixer::addMic(std::span<const int16_t> samples) {
  if (inbox_.push(1, samples)) queue_.async([this] { pull(); });
}

void Mixer::pull() {
  SampleFifo* const sides[] = {&systemBuf_, &micBuf_};
  // One chunk per frame pair as before, but one wake-up of the writer for all of a pull's.
  PcmOutput::Batch out(output_.get());
  inbox_.drain(sides, [this, &out] { drain(out); });
}

void Mixer::drain(PcmOutput::Batch& out) {
  const size_t n = std::min(systemBuf_.size(), micBuf_.size());
  if (n > 0) {
    mixed_.resize(n);
    const int16_t* system = systemBuf_.data();
    const int16_t* mic = micBuf_.data();
    for (size_t i = 0; i < n; ++i) {
      // For example, system 20000 and microphone 5000 give 35000, which is written as 32767.
      mixed_[i] = saturate(system[i] * kSystemGain + mic[i] * kMicGain);
    }
    systemBuf_.drop(n);
    micBuf_.drop(n);
    out.write(mixed_, PcmOutput::Label::Mixed);
  }
  // Mixing has emptied at least one side, so at most one of these branches runs: 8000 waiting
  // samples stay, 8001 are written.
  if (micBuf_.empty() && static_cast<int64_t>(systemBuf_.size()) > kStarveLimit) {
    writeAlone(systemBuf_, kSystemGain, out);
  }
  if (systemBuf_.empty() && static_cast<int64_t>(micBuf_.size()) > kStarveLimit) {
    writeAlone(micBuf_, kMicGain, out);
  }
}

void Mixer::writeAlone(SampleFifo& side, double gain, PcmOutput::Batch& out) {
  mixed_.resize(side.size());
  std::transform(side.data(), side.data() + side.size(), mixed_.begin(),
                 [gain](int16_t sample) { return saturate(sample * gain); });
  side.clear();
  out.write(mixed_, PcmOutput::Label::Uncounted);
}

}  // namespace pavrel::system_audio
