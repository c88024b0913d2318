#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "echo_delay_estimator.h"

namespace pavrel::system_audio {

// The echo delay as a straight line over time: where it stands and how fast the two clocks
// walk it. `route` changes whenever the line is replaced rather than refined (a first lock,
// a new device, a far lead trimmed), so the consumer knows its adapted filter is void.
struct DelayModel {
  double level = 0;    // samples, at `origin`
  double slope = 0;    // samples per sample: the clocks' relative drift
  int64_t origin = 0;  // pair position
  uint64_t route = 0;

  double at(int64_t position) const {
    return level + slope * static_cast<double>(position - origin);
  }
};

// Turns delay estimates into a model, confirming before it trusts: a route is taken once
// kConfirm confident estimates in a row agree within 2 ms; once locked, every confident
// estimate near the line refines it (least squares over the last minute, with a slope once
// the estimates span 4 s), and kConfirm agreeing estimates away from it make a new route.
// Estimates that are not confident change nothing but break a run. Until a route is taken,
// kConfirm plausible estimates in a row that agree make a hunch: a delay worth trying.
class EchoDelayTracker {
 public:
  static constexpr int kConfirm = 2;

  explicit EchoDelayTracker(int64_t sampleRate);

  // The model when this estimate changed it.
  std::optional<DelayModel> add(const DelayEstimate& e);
  const std::optional<DelayModel>& model() const { return model_; }
  // The delay of the latest hunch, in samples; nothing once a route is taken.
  std::optional<double> hunch() const { return model_ ? std::nullopt : hunch_; }
  // Forgets everything, route included (the next lock is a new route).
  void reset();

 private:
  void refit();
  void noteHunch(const DelayEstimate& e);

  const int64_t sampleRate_;
  const double agreement_;  // samples
  // Vectors rather than deques: a minute of estimates is about 120, and a vector that has
  // reached that size takes more without allocating.
  std::vector<DelayEstimate> inliers_;
  std::vector<DelayEstimate> candidate_;
  std::vector<DelayEstimate> plausibleRun_;
  std::optional<double> hunch_;
  std::optional<DelayModel> model_;
  uint64_t routes_ = 0;
};

}  // namespace pavrel::system_audio
