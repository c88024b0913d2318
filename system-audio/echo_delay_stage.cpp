#include "echo_delay_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "io/stream_write.h"

namespace pavrel::system_audio {

namespace {

// How far the near side may have moved over an estimate's blocks (its average leans on the last
// six or so) for the estimate to count: a sample, a fraction of the estimator's lag step (its
// signals are decimated to about 4 kHz).
constexpr double kSteadyPulledSamples = 1.0;
constexpr int64_t kEstimateSpanBlocks = 6;

}  // namespace

EchoDelayStage::EchoDelayStage(int64_t sampleRate, int64_t frame, EchoDelaySetting setting,
                               Estimation estimation)
    : rate_(sampleRate),
      frame_(frame),
      margin_(sampleRate * kMarginMs / 1000),
      maxShift_(static_cast<double>(sampleRate)),
      setting_(setting),
      estimation_(estimation),
      line_(sampleRate, frame),
      scratch_(static_cast<size_t>(frame)),
      tracker_(sampleRate) {
  // Fixed makes no estimator, so the shift never moves afterwards. At 48000 Hz, 250 ms gives 12000
  // - 240 = 11760 samples, while 3 ms would fall below zero and is clamped to 0.
  if (setting_.mode == EchoDelaySetting::Mode::Fixed) {
    shift_ = std::clamp(static_cast<double>(sampleRate * setting_.milliseconds / 1000 - margin_),
                        0.0, maxShift_);
    return;
  }
  estimator_ = std::make_unique<EchoDelayEstimator>(sampleRate);
  if (estimation_ == Estimation::Queued) {
    queue_ = std::make_unique<dispatch::SerialQueue>("com.pavrel.aec-delay");
  }
}

EchoDelayStage::~EchoDelayStage() {
  shutdown();
}

void EchoDelayStage::shutdown() {
  if (queue_) queue_->shutdown();
}

bool EchoDelayStage::process(const int16_t* far, const int16_t* near, int16_t* reference,
                             int16_t* trialReference) {
  bool started = false;
  if (estimator_) {
    // An inline estimate lands inside collect() and can steer this very frame. position_ must
    // still name this frame's start in these calls, so it advances only at the end.
    collect(far, near);
    takeResults();
    started = follow();
  }
  line_.process(far, shift_, reference);
  if (trialShift_) line_.read(*trialShift_, trialReference);
  position_ += frame_;
  return started;
}

void EchoDelayStage::nearPulled(double samples) {
  const double change = samples - nearPulled_;
  if (change == 0) return;
  nearPulled_ = samples;
  shift_ = std::clamp(shift_ - change, 0.0, maxShift_);
  if (trialShift_) *trialShift_ = std::clamp(*trialShift_ - change, 0.0, maxShift_);
  if (hunchTried_) *hunchTried_ -= change;
}

void EchoDelayStage::farWithoutNear(const int16_t* far) {
  line_.process(far, shift_, scratch_.data());
  position_ += frame_;
  newEpoch();
}

// A block must be an unbroken run of pairs, so the partly filled one is thrown away. Queued
// results still on their way carry the old number and are refused, while model_ and shift_ stay in
// force until the tracker locks again.
void EchoDelayStage::newEpoch() {
  ++epoch_;
  hunch_.reset();
  hunchTried_.reset();
  restartNext_ = true;
  pending_.far.clear();
  pending_.near.clear();
}

bool EchoDelayStage::farDropped(int64_t samples) {
  if (!estimator_ || samples <= 0) return false;
  newEpoch();
  trialShift_.reset();
  onHunch_ = false;
  if (!model_) return false;
  // The line keeps its slope; only where it stands moves.
  model_->level += static_cast<double>(samples);
  // Level and shift move together, so the drop itself does not look like a jump to follow(): with
  // 480 samples dropped, a shift of 4800 becomes 5280.
  shift_ = std::clamp(shift_ + static_cast<double>(samples), 0.0, maxShift_);
  return true;
}

void EchoDelayStage::adoptTrial() {
  if (!trialShift_) return;
  shift_ = *std::exchange(trialShift_, std::nullopt);
  onHunch_ = false;
}

void EchoDelayStage::endTrial() {
  if (!trialShift_) return;
  const double tried = *std::exchange(trialShift_, std::nullopt);
  if (std::exchange(onHunch_, false)) {
    hunchTried_ = tried;
  } else {
    // The offset cancels the refused move: with shift 1000, trial 3000 and offset 0 it becomes
    // -2000, so follow() aims at 1000 again.
    offset_ += shift_ - tried;
  }
}

void EchoDelayStage::collect(const int16_t* far, const int16_t* near) {
  const auto block = static_cast<std::ptrdiff_t>(estimator_->blockSamples());
  pending_.far.insert(pending_.far.end(), far, far + frame_);
  pending_.near.insert(pending_.near.end(), near, near + frame_);
  if (static_cast<std::ptrdiff_t>(pending_.far.size()) < block) return;
  // The estimation is behind (a block waits behind two others: the machine cannot keep up): this
  // block is skipped rather than waited for, and the estimator starts its history again after it.
  const bool skip = estimation_ == Estimation::Queued &&
                    blocksInFlight_.load(std::memory_order_acquire) >= kMaxBlocksInFlight;
  Block& ready = blocks_[nextBlock_];
  if (!skip) {
    ready.far.assign(pending_.far.begin(), pending_.far.begin() + block);
    ready.near.assign(pending_.near.begin(), pending_.near.begin() + block);
  }
  pending_.far.erase(pending_.far.begin(), pending_.far.begin() + block);
  pending_.near.erase(pending_.near.begin(), pending_.near.begin() + block);
  if (skip) {
    restartNext_ = true;
    return;
  }
  nextBlock_ = (nextBlock_ + 1) % blocks_.size();
  ready.end = position_ + frame_ - static_cast<int64_t>(pending_.far.size());
  ready.nearPulled = nearPulled_;
  ready.epoch = epoch_;
  ready.restart = std::exchange(restartNext_, false);
  submit(ready);
}

void EchoDelayStage::submit(Block& block) {
  if (estimation_ == Estimation::Inline) {
    if (auto result = estimate(block)) take(*result);
    return;
  }
  // Counted before the task is queued, so the count never runs behind. The task lowers it only
  // after estimate() has finished reading the block, which lets collect() refill the slot.
  blocksInFlight_.fetch_add(1, std::memory_order_acq_rel);
  queue_->async([this, &block] {
    auto result = estimate(block);
    blocksInFlight_.fetch_sub(1, std::memory_order_acq_rel);
    if (!result) return;
    std::lock_guard lock(mailboxMutex_);
    mailbox_ = result;
    hasMail_.store(true, std::memory_order_release);
  });
}

std::optional<EchoDelayStage::Result> EchoDelayStage::estimate(const Block& block) {
  if (block.restart) estimator_->restart();
  if (block.epoch != estimatorEpoch_) {
    tracker_.reset();
    estimatorEpoch_ = block.epoch;
  }
  if (pulledCount_ == pulledAt_.size()) {
    std::rotate(pulledAt_.begin(), pulledAt_.begin() + 1, pulledAt_.end());
    --pulledCount_;
  }
  pulledAt_[pulledCount_++] = {block.end, block.nearPulled};
  auto e = estimator_->addBlock(block.far, block.near, block.end);
  if (!e) return std::nullopt;
  // Over blocks whose near frames moved against each other the correlation's peak smears, and
  // where it stands is no measure of any moment's delay: the shift follows the move itself.
  const int64_t spanStart = block.end - kEstimateSpanBlocks * estimator_->blockSamples();
  if (std::abs(block.nearPulled - pulledAt(spanStart)) > kSteadyPulledSamples) {
    return std::nullopt;
  }
  // Measured on near frames that were moved: the route's own delay is that much longer.
  e->delay += pulledAt(e->at);
  const uint64_t route = tracker_.model() ? tracker_.model()->route : 0;
  const auto hunch = tracker_.hunch();
  const auto model = tracker_.add(*e);
  if (!model) {
    if (tracker_.hunch() == hunch) return std::nullopt;
    return Result{std::nullopt, tracker_.hunch(), block.epoch};
  }
  if (estimation_ == Estimation::Queued && model->route != route) {
    char line[128];
    std::snprintf(line, sizeof line, "PAVREL_DEBUG: AEC echo delay %.1f ms (peak ratio %.0f)",
                  model->at(e->at) * 1000.0 / static_cast<double>(rate_), e->peakRatio);
    io::writeStderrLine(line);
  }
  return Result{*model, std::nullopt, block.epoch};
}

double EchoDelayStage::pulledAt(int64_t position) const {
  if (pulledCount_ == 0) return 0;
  // Between two blocks' ends the near side moved evenly enough: a pull changes slowly.
  for (size_t i = 1; i < pulledCount_; ++i) {
    const PulledAt& before = pulledAt_[i - 1];
    const PulledAt& after = pulledAt_[i];
    if (position > after.end) continue;
    if (position <= before.end) return before.pulled;
    const double part =
        static_cast<double>(position - before.end) / static_cast<double>(after.end - before.end);
    return before.pulled + part * (after.pulled - before.pulled);
  }
  return pulledAt_[pulledCount_ - 1].pulled;
}

void EchoDelayStage::takeResults() {
  if (!hasMail_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mailboxMutex_, std::try_to_lock);
  if (!lock) return;  // being written: next frame
  // Cleared under the lock the writer holds when setting it, so a later result raises it again.
  // When the lock was busy the flag stays up for the next frame.
  hasMail_.store(false, std::memory_order_relaxed);
  if (mailbox_ && mailbox_->epoch == epoch_) take(*mailbox_);
  mailbox_.reset();
}

void EchoDelayStage::take(const Result& result) {
  hunch_ = result.hunch;
  if (!result.model) return;
  // A new route is followed from its own line, not from where the old one left the shift.
  if (!model_ || model_->route != result.model->route) offset_ = 0;
  model_ = result.model;
}

bool EchoDelayStage::follow() {
  const double jump = static_cast<double>(rate_ * kJumpMs) / 1000.0;
  if (!model_) return followHunch(jump);
  // Measured: a trial on a hunch about here goes on as a trial of the route.
  onHunch_ = false;
  const double target = std::clamp(
      model_->at(position_) - nearPulled_ - static_cast<double>(margin_) + offset_, 0.0, maxShift_);
  const double step = kSlewRate * static_cast<double>(frame_);
  // Drift, or a new route at about the old delay (the same device found again): the filter
  // stays. While a trial runs, the first filter's shift waits for its outcome.
  if (trialShift_ && std::abs(target - shift_) <= jump) trialShift_.reset();  // back again
  double& followed = trialShift_ ? *trialShift_ : shift_;
  if (std::abs(target - followed) <= jump) {
    followed += std::clamp(target - followed, -step, step);
    return false;
  }
  trialShift_ = target;
  return true;
}

bool EchoDelayStage::followHunch(double jump) {
  if (!hunch_ || trialShift_) return false;  // a trial on a hunch runs until judged
  const double target =
      std::clamp(*hunch_ - nearPulled_ - static_cast<double>(margin_), 0.0, maxShift_);
  const auto near = [jump, target](double shift) { return std::abs(target - shift) <= jump; };
  if (near(shift_) || (hunchTried_ && near(*hunchTried_))) return false;
  trialShift_ = target;
  onHunch_ = true;
  return true;
}

void EchoDelayStage::waitForEstimation() {
  if (queue_) queue_->sync([] {});
}

}  // namespace pavrel::system_audio
