#include "echo_delay_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "io/stream_write.h"

namespace pavrel::system_audio {

namespace {

// A block waiting behind two others means the machine cannot keep up: it is skipped, and the
// estimator starts its history again after the gap.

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

bool EchoDelayStage::process(const int16_t* far, const int16_t* near, int16_t* reference) {
  bool jumped = false;
  if (estimator_) {
    collect(far, near);
    takeResults();
    jumped = follow();
  }
  line_.process(far, shift_, reference);
  position_ += frame_;
  return jumped;
}

void EchoDelayStage::farWithoutNear(const int16_t* far) {
  line_.process(far, shift_, scratch_.data());
  position_ += frame_;
  ++epoch_;
  restartNext_ = true;
  pending_.far.clear();
  pending_.near.clear();
}

bool EchoDelayStage::farDropped(int64_t samples) {
  if (!estimator_ || samples <= 0) return false;
  ++epoch_;
  restartNext_ = true;
  pending_.far.clear();
  pending_.near.clear();
  if (!model_) return false;
  // The line keeps its slope; only where it stands moves.
  model_->level += static_cast<double>(samples);
  shift_ = std::clamp(shift_ + static_cast<double>(samples), 0.0, maxShift_);
  return true;
}

void EchoDelayStage::collect(const int16_t* far, const int16_t* near) {
  const auto block = static_cast<std::ptrdiff_t>(estimator_->blockSamples());
  pending_.far.insert(pending_.far.end(), far, far + frame_);
  pending_.near.insert(pending_.near.end(), near, near + frame_);
  if (static_cast<std::ptrdiff_t>(pending_.far.size()) < block) return;
  // The estimation is behind: this block is skipped rather than waited for.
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
  ready.epoch = epoch_;
  ready.restart = std::exchange(restartNext_, false);
  submit(ready);
}

void EchoDelayStage::submit(Block& block) {
  if (estimation_ == Estimation::Inline) {
    if (auto result = estimate(block)) {
      model_ = result->model;
    }
    return;
  }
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
  const auto e = estimator_->addBlock(block.far, block.near, block.end);
  if (!e) return std::nullopt;
  const uint64_t route = tracker_.model() ? tracker_.model()->route : 0;
  const auto model = tracker_.add(*e);
  if (!model) return std::nullopt;
  if (estimation_ == Estimation::Queued && model->route != route) {
    char line[128];
    std::snprintf(line, sizeof line, "PAVREL_DEBUG: AEC echo delay %.1f ms (peak ratio %.0f)",
                  model->at(e->at) * 1000.0 / static_cast<double>(rate_), e->peakRatio);
    io::writeStderrLine(line);
  }
  return Result{*model, block.epoch};
}

void EchoDelayStage::takeResults() {
  if (!hasMail_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mailboxMutex_, std::try_to_lock);
  if (!lock) return;  // being written: next frame
  hasMail_.store(false, std::memory_order_relaxed);
  if (mailbox_ && mailbox_->epoch == epoch_) model_ = mailbox_->model;
  mailbox_.reset();
}

bool EchoDelayStage::follow() {
  if (!model_) return false;
  const double target =
      std::clamp(model_->at(position_) - static_cast<double>(margin_), 0.0, maxShift_);
  const double jump = static_cast<double>(rate_ * kJumpMs) / 1000.0;
  if (std::abs(target - shift_) > jump) {
    shift_ = target;
    return true;
  }
  // Drift, or a new route at about the old delay (the same device found again): the filter
  // stays.
  const double step = kSlewRate * static_cast<double>(frame_);
  shift_ += std::clamp(target - shift_, -step, step);
  return false;
}

void EchoDelayStage::waitForEstimation() {
  if (queue_) queue_->sync([] {});
}

}  // namespace pavrel::system_audio
