/*
 * Sorts each delay estimate into one of three uses: refining the current line, building a run that
 * may replace it, or suggesting a hunch. Each estimate passes through the hunch run first, then,
 * if confident, is compared with the line and only after that with the candidate run. Both taking
 * a route and refining it end in the same fit over the kept estimates.
 */
#include "echo_delay_tracker.h"

#include <algorithm>
#include <cmath>

namespace pavrel::system_audio {

namespace {

constexpr double kAgreementSeconds = 0.002;
constexpr int64_t kFitSeconds = 60;
constexpr int64_t kSlopeSpanSeconds = 4;
constexpr double kMaxDrift = 5e-4;  // 500 ppm: anything steeper is not a clock

}  // namespace

EchoDelayTracker::EchoDelayTracker(int64_t sampleRate)
    : sampleRate_(sampleRate), agreement_(kAgreementSeconds * static_cast<double>(sampleRate)) {
  // Estimates come about twice a second; room for a minute of them up front.
  inliers_.reserve(2 * kFitSeconds + 8);
  candidate_.reserve(kConfirm + 1);
  plausibleRun_.reserve(kConfirm + 1);
}

// routes_ keeps counting, so the next lock gets a number the consumer has not seen and is treated
// as new.
void EchoDelayTracker::reset() {
  inliers_.clear();
  candidate_.clear();
  plausibleRun_.clear();
  hunch_.reset();
  model_.reset();
}

void EchoDelayTracker::noteHunch(const DelayEstimate& e) {
  if (!e.plausible ||
      (!plausibleRun_.empty() && std::abs(e.delay - plausibleRun_.back().delay) > agreement_)) {
    plausibleRun_.clear();
  }
  if (!e.plausible) return;
  plausibleRun_.push_back(e);
  if (static_cast<int>(plausibleRun_.size()) < kConfirm) return;
  double sum = 0;
  for (const auto& p : plausibleRun_) sum += p.delay;
  hunch_ = sum / static_cast<double>(plausibleRun_.size());
  // Dropping the oldest makes the hunch a moving average of the last two: delays 4800, 4830 and
  // 4850 give 4815, then 4840.
  plausibleRun_.erase(plausibleRun_.begin());
}

std::optional<DelayModel> EchoDelayTracker::add(const DelayEstimate& e) {
  noteHunch(e);
  if (!e.confident) {
    candidate_.clear();
    return std::nullopt;
  }
  if (model_ && std::abs(e.delay - model_->at(e.at)) <= agreement_) {
    candidate_.clear();
    inliers_.push_back(e);
    // The estimate just added always passes this test, so refit() never divides by a count of
    // zero.
    const auto fresh = std::find_if(
        inliers_.begin(), inliers_.end(),
        [&](const DelayEstimate& old) { return old.at >= e.at - kFitSeconds * sampleRate_; });
    inliers_.erase(inliers_.begin(), fresh);
    refit();
    return model_;
  }
  if (!candidate_.empty() && std::abs(e.delay - candidate_.back().delay) > agreement_) {
    candidate_.clear();
  }
  candidate_.push_back(e);
  if (static_cast<int>(candidate_.size()) < kConfirm) return std::nullopt;
  inliers_.assign(candidate_.begin(), candidate_.end());
  candidate_.clear();
  model_ = DelayModel{};
  model_->route = ++routes_;
  refit();
  return model_;
}

void EchoDelayTracker::refit() {
  double meanAt = 0, meanDelay = 0;
  for (const auto& e : inliers_) {
    meanAt += static_cast<double>(e.at);
    meanDelay += e.delay;
  }
  const auto count = static_cast<double>(inliers_.size());
  meanAt /= count;
  meanDelay /= count;
  double slope = 0;
  // Over a short span, noise in the delays would pass for drift, so the line stays flat. The span
  // also keeps spread above zero for the division.
  if (inliers_.back().at - inliers_.front().at >= kSlopeSpanSeconds * sampleRate_) {
    double cross = 0, spread = 0;
    for (const auto& e : inliers_) {
      const double dt = static_cast<double>(e.at) - meanAt;
      cross += dt * (e.delay - meanDelay);
      spread += dt * dt;
    }
    slope = std::clamp(cross / spread, -kMaxDrift, kMaxDrift);
  }
  // A least-squares line passes through the mean point, so the mean delay is its level at the mean
  // time, even when the slope was clamped.
  model_->level = meanDelay;
  model_->slope = slope;
  model_->origin = static_cast<int64_t>(std::llround(meanAt));
}

}  // namespace pavrel::system_audio
