#include "echo_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "io/env_number.h"
#include "io/stream_write.h"

namespace pavrel::system_audio {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
// The delay stage keeps a second of far signal and transforms blocks sized by the rate; far
// beyond any real device's rate that would be gigabytes, so there it is left out.
constexpr int64_t kHighestDelayStageRate = 384000;
// Live, with the delay stage, the microphone is held this long before speexdsp. The system mix
// holds each player's sound 15–45 ms against jitter before it becomes our far signal, while a
// loudspeaker on a low-latency server plays it only 20–40 ms after it was rendered: the echo
// may reach the microphone before its reference. Held back, it never does, and the stage then
// finds and follows its delay like any other.
constexpr int64_t kNearHoldMs = 50;

int64_t nearHoldSamples(int64_t sampleRate) {
  return sampleRate / 1000 * kNearHoldMs;
}

// speexdsp takes its sizes and rate as 32-bit ints.
int32_t toLibraryInt(int64_t value, int64_t lowest) {
  return static_cast<int32_t>(std::clamp(value, lowest, kInt32Max));
}

}  // namespace

void EchoCanceller::EchoDeleter::operator()(SpeexEchoState_* state) const {
  speex_echo_state_destroy(state);
}

void EchoCanceller::PreprocessDeleter::operator()(SpeexPreprocessState_* state) const {
  speex_preprocess_state_destroy(state);
}

EchoCanceller::EchoCanceller(int64_t sampleRate, int64_t tail, bool enabled)
    : frame_(std::max<int64_t>(sampleRate / 100, 80)),
      enabled_(enabled),
      silence_(static_cast<size_t>(frame_), 0),
      starveLimit_(std::max(frame_, sampleRate / 2)),
      // The queue would have to stall for two seconds to drop any.
      inbox_("aec", static_cast<double>(sampleRate), static_cast<size_t>(8 * frame_),
             {.bothReach = kFramesPerWake * frame_, .eitherBeyond = starveLimit_}),
      cleaned_(static_cast<size_t>(frame_), 0),
      delaySetting_(echoDelaySettingFromEnvironment()),
      sampleRate_(sampleRate),
      reference_(static_cast<size_t>(frame_), 0),
      trialReference_(static_cast<size_t>(frame_), 0),
      trialCleaned_(static_cast<size_t>(frame_), 0),
      trial_(sampleRate, frame_),
      heldPulled_(static_cast<size_t>(
          std::max<int64_t>(std::llround(static_cast<double>(nearHoldSamples(sampleRate)) /
                                         static_cast<double>(frame_)),
                            1))) {
  align_ = io::environmentValue("PAVREL_AEC_ALIGN") != "0";
  alignThreshold_ = io::parseInt64(io::environmentValue("PAVREL_AEC_ALIGN_THRESH").value_or(""))
                        .value_or((sampleRate / 1000) * 100);
  alignTarget_ = (sampleRate / 1000) * 10;
  if (enabled_) {
    const int32_t frameSize = toLibraryInt(frame_, 80);
    // A filter shorter than one frame is one frame long inside speexdsp anyway; zero or
    // negative lengths would make it size its buffers from nonsense.
    echoState_.reset(speex_echo_state_init(frameSize, toLibraryInt(tail, 1)));
    int32_t rate = toLibraryInt(sampleRate, 1);
    if (echoState_) speex_echo_ctl(echoState_.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    preState_.reset(speex_preprocess_state_init(frameSize, rate));
    if (echoState_ && preState_) {
      speex_preprocess_ctl(preState_.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, echoState_.get());
    }
    if (delayStageRuns() && delaySetting_.mode == EchoDelaySetting::Mode::Auto) {
      trialState_.reset(speex_echo_state_init(frameSize, toLibraryInt(tail, 1)));
      if (trialState_) speex_echo_ctl(trialState_.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    }
  }
}

EchoCanceller::~EchoCanceller() {
  // Pending adds are dropped; an onFrame already running finishes before the states go.
  queue_.shutdown();
  if (delay_) delay_->shutdown();
}

void EchoCanceller::addFar(std::span<const int16_t> samples) {
  if (inbox_.push(0, samples)) queue_.async([this] { pull(); });
}

void EchoCanceller::addNear(std::span<const int16_t> samples) {
  if (inbox_.push(1, samples)) queue_.async([this] { pull(); });
}

void EchoCanceller::pull() {
  SampleFifo* const sides[] = {&farBuf_, &nearBuf_};
  inbox_.drain(sides, [this] { drain(); });
}

void EchoCanceller::drain() {
  if (align_) trimFarLead();
  pairFrames();
  emitStarvedFar();
  emitStarvedNear();
  if (padStalledPartialFrame()) {
    pairFrames();
    emitStarvedFar();
    emitStarvedNear();
  }
}

void EchoCanceller::trimFarLead() {
  const auto far = static_cast<int64_t>(farBuf_.size());
  const auto near = static_cast<int64_t>(nearBuf_.size());
  if (near < frame_ || far - near <= alignThreshold_) return;
  const int64_t drop = far - near - alignTarget_;
  if (drop <= 0) return;
  farBuf_.drop(static_cast<size_t>(drop));
  if (delay_ && delay_->farDropped(drop) && echoState_) speex_echo_state_reset(echoState_.get());
}

void EchoCanceller::pairFrames() {
  const auto frame = static_cast<size_t>(frame_);
  while (farBuf_.size() >= frame && nearBuf_.size() >= frame) {
    if (onFrame) deliverPair(farBuf_.data(), nearBuf_.data());
    farBuf_.drop(frame);
    nearBuf_.drop(frame);
  }
}

void EchoCanceller::emitStarvedFar() {
  if (!farBuf_.empty()) return;
  const auto frame = static_cast<size_t>(frame_);
  while (static_cast<int64_t>(nearBuf_.size()) > starveLimit_) {
    if (onFrame) deliverPair(silence_.data(), nearBuf_.data());
    nearBuf_.drop(frame);
  }
}

void EchoCanceller::emitStarvedNear() {
  if (!nearBuf_.empty()) return;
  const auto frame = static_cast<size_t>(frame_);
  while (static_cast<int64_t>(farBuf_.size()) > starveLimit_) {
    // The canceller has no near signal to clean here, so it is not run.
    if (delay_) delay_->farWithoutNear(farBuf_.data());
    if (onFrame) onFrame({farBuf_.data(), frame}, silence_);
    farBuf_.drop(frame);
  }
}

// A side that stalls holding part of a frame blocks both the pairing and the starvation
// rules, and the other side would grow for as long as the stall lasts. Once the other side
// holds more than the starvation limit, the partial frame is completed with silence: its
// real samples still go out, and from then on the ordinary starvation rule bounds the buffer.
bool EchoCanceller::padStalledPartialFrame() {
  const auto frame = static_cast<size_t>(frame_);
  auto overLimit = [this](const SampleFifo& fifo) {
    return static_cast<int64_t>(fifo.size()) > starveLimit_;
  };
  if (!farBuf_.empty() && farBuf_.size() < frame && overLimit(nearBuf_)) {
    farBuf_.appendZeros(frame - farBuf_.size());
    return true;
  }
  if (!nearBuf_.empty() && nearBuf_.size() < frame && overLimit(farBuf_)) {
    nearBuf_.appendZeros(frame - nearBuf_.size());
    return true;
  }
  return false;
}

void EchoCanceller::deliverPair(const int16_t* far, const int16_t* near) {
  const auto frame = static_cast<size_t>(frame_);
  const std::span<const int16_t> farFrame(far, frame);
  if (enabled_ && echoState_) {
    if (delayStageRuns()) {
      const double pulled = nearPulled_.load(std::memory_order_relaxed);
      if (nearHold_.empty()) {
        nearHold_.appendZeros(static_cast<size_t>(nearHoldSamples(sampleRate_)));
        std::fill(heldPulled_.begin(), heldPulled_.end(), pulled);
      }
      nearHold_.append({near, frame});
      const double heldPulled = std::exchange(heldPulled_[heldPulledAt_], pulled);
      heldPulledAt_ = (heldPulledAt_ + 1) % heldPulled_.size();
      cancel(nearHold_.data(), far, cleaned_.data(), EchoDelayStage::Estimation::Queued,
             heldPulled);
      nearHold_.drop(frame);
    } else {
      cancel(near, far, cleaned_.data(), EchoDelayStage::Estimation::Queued);
    }
    onFrame(farFrame, cleaned_);
  } else {
    onFrame(farFrame, {near, frame});
  }
}

bool EchoCanceller::delayStageRuns() const {
  return delaySetting_.mode != EchoDelaySetting::Mode::Off && sampleRate_ <= kHighestDelayStageRate;
}

void EchoCanceller::cancel(const int16_t* near, const int16_t* far, int16_t* out,
                           EchoDelayStage::Estimation estimation, double nearPulled) {
  const auto frame = static_cast<size_t>(frame_);
  if (delayStageRuns()) {
    if (!delay_) {
      delay_ = std::make_unique<EchoDelayStage>(sampleRate_, frame_, delaySetting_, estimation);
    }
    delay_->nearPulled(nearPulled);
    if (delay_->process(far, near, reference_.data(), trialReference_.data())) startTrial();
    far = reference_.data();
  }
  speex_echo_cancellation(echoState_.get(), near, far, out);
  // The filters are judged by what they leave before the preprocessor, which suppresses the
  // residual echo of the filter in use only.
  if (delay_ && delay_->trialRunning()) {
    runTrial(near, out);
  } else if (trialState_) {
    trial_.observe({near, frame}, {out, frame});
  }
  if (preState_) speex_preprocess_run(preState_.get(), out);
}

void EchoCanceller::startTrial() {
  if (trialState_) {
    speex_echo_state_reset(trialState_.get());
    if (trial_.start(delay_->trialConfirmed()) == FilterTrial::Verdict::Undecided) {
      say("trying", *delay_->trialShift());
      return;
    }
    // Nothing worth keeping in the filter in use: the measured shift is taken at once.
    handOverToTrial();
  } else if (delay_->trialConfirmed()) {
    // No second filter: the first starts again on the measured shift.
    speex_echo_state_reset(echoState_.get());
    delay_->adoptTrial();
  } else {
    delay_->endTrial();  // nothing to try a hunch on
    return;
  }
  reference_ = trialReference_;
}

void EchoCanceller::runTrial(const int16_t* near, int16_t* out) {
  const auto frame = static_cast<size_t>(frame_);
  speex_echo_cancellation(trialState_.get(), near, trialReference_.data(), trialCleaned_.data());
  switch (trial_.judge({near, frame}, {out, frame}, trialCleaned_, delay_->trialConfirmed())) {
    case FilterTrial::Verdict::Undecided:
      break;
    case FilterTrial::Verdict::Adopt:
      handOverToTrial();
      std::copy(trialCleaned_.begin(), trialCleaned_.end(), out);
      break;
    case FilterTrial::Verdict::End:
      say("kept", delay_->shift());
      delay_->endTrial();
      break;
  }
}

void EchoCanceller::handOverToTrial() {
  say("took", *delay_->trialShift());
  std::swap(echoState_, trialState_);
  // The preprocessor suppresses the residual echo the filter in use estimates.
  if (preState_) {
    speex_preprocess_ctl(preState_.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, echoState_.get());
  }
  delay_->adoptTrial();
}

void EchoCanceller::say(const char* what, double shift) const {
  if (!delay_ || delay_->estimation() != EchoDelayStage::Estimation::Queued) return;
  char line[128];
  std::snprintf(line, sizeof line, "PAVREL_DEBUG: AEC %s the reference shift %.1f ms%s", what,
                shift * 1000.0 / static_cast<double>(sampleRate_),
                delay_->trialRunning() && !delay_->trialConfirmed() ? " (a hunch)" : "");
  io::writeStderrLine(line);
}

PcmChunk EchoCanceller::processSync(std::span<const int16_t> far, std::span<const int16_t> near) {
  const size_t n = std::min(far.size(), near.size());
  const auto frame = static_cast<size_t>(frame_);
  PcmChunk out;
  if (n < frame) return out;
  out.resize(n / frame * frame, 0);
  for (size_t offset = 0; offset + frame <= n; offset += frame) {
    if (enabled_ && echoState_) {
      cancel(near.data() + offset, far.data() + offset, out.data() + offset,
             EchoDelayStage::Estimation::Inline);
    } else {
      std::copy_n(near.data() + offset, frame, out.data() + offset);
    }
  }
  return out;
}

}  // namespace pavrel::system_audio
