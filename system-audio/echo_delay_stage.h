#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dispatch/serial_queue.h"
#include "echo_delay_estimator.h"
#include "echo_delay_line.h"
#include "echo_delay_setting.h"
#include "echo_delay_tracker.h"

namespace pavrel::system_audio {

// What stands between the far signal and speexdsp: the far reference is delayed by the echo
// path's delay less kMarginMs, so that the echo falls inside the canceller's tail however
// late the device plays it. The margin keeps the shift short of the delay: an echo that
// arrives before its reference cannot be cancelled at all.
//
// With Auto the delay is measured all along (EchoDelayEstimator, EchoDelayTracker) and the
// shift follows it. A change of more than kJumpMs (a new route) is not taken at once: the
// filter adapted so far may still cancel the echo well (a short path within its tail) while a
// filter for the new shift has everything to learn. So the new shift starts a trial: the
// canceller runs a second filter on a reference at the trial shift beside the first, and
// hands the trial over (adoptTrial) once its filter cancels better, or ends it (endTrial),
// the shift then keeping its own level and following the new route's drift. A smaller change,
// such as clock drift, is followed at most kSlewRate samples per sample without disturbing
// either filter. Before there is a route, a hunch (a clear peak short of the evidence that
// far and near are related) is tried the same way; only cancelling more can make it the
// shift, and a hunch that failed is not tried again until it moves. Estimation runs either inline
// (processSync, the benchmark) or on the queue "com.pavrel.aec-delay", fed half-second blocks; the
// frame path then only copies samples and looks for a finished result without waiting.
//
// Everything but the queue's work runs on the owner's thread (the canceller's queue).
class EchoDelayStage {
 public:
  enum class Estimation { Inline, Queued };
  static constexpr int64_t kMarginMs = 5;
  static constexpr double kSlewRate = 0.0003;  // samples per sample: 300 ppm
  static constexpr int64_t kJumpMs = 1;

  // `setting` must not be Off (with Off the canceller has no stage).
  EchoDelayStage(int64_t sampleRate, int64_t frame, EchoDelaySetting setting,
                 Estimation estimation);
  ~EchoDelayStage();
  EchoDelayStage(const EchoDelayStage&) = delete;
  EchoDelayStage& operator=(const EchoDelayStage&) = delete;

  // Writes into `reference` the far frame delayed by the current shift and, while a trial
  // runs, into `trialReference` the same frame at the trial's shift. True when a trial
  // started (or started again at another shift) with this frame: the second filter starts
  // from nothing.
  bool process(const int16_t* far, const int16_t* near, int16_t* reference,
               int16_t* trialReference);
  // The near frames from the next on were moved `samples` earlier than their place in all (summed
  // since the start): their echo comes that much earlier against the far frames. The shift
  // moves with it at once, and the measured delays are taken as if nothing had moved them, so
  // the route's line stays straight where the near side is moved unevenly.
  void nearPulled(double samples);
  // A far frame that goes out with no near frame (the microphone starved): it is still
  // history for the reference, but near and far no longer line up as measured.
  void farWithoutNear(const int16_t* far);
  // The far-lead alignment dropped `samples` far samples before pairing: the echo is now that
  // much later against its far frames. The shift jumps with it and a trial ends. True when
  // the filter no longer fits the echo path.
  bool farDropped(int64_t samples);

  bool trialRunning() const { return trialShift_.has_value(); }
  // A trial on a measured route, rather than on a hunch: the measurement itself is evidence
  // that far and near are related, so the trial may take over without cancelling more.
  bool trialConfirmed() const { return trialShift_ && !onHunch_; }
  // The trial's filter cancels better: its shift becomes the shift.
  void adoptTrial();
  // The trial's filter never did better: the shift stays where it is and follows the route's
  // drift from there.
  void endTrial();

  // Waits for the estimation queue (tests). Then the next process() takes its results.
  void waitForEstimation();
  void shutdown();

  double shift() const { return shift_; }
  Estimation estimation() const { return estimation_; }
  std::optional<double> trialShift() const { return trialShift_; }
  int64_t margin() const { return margin_; }
  const std::optional<DelayModel>& model() const { return model_; }

 private:
  static constexpr int kMaxBlocksInFlight = 2;

  struct Block {
    std::vector<int16_t> far, near;
    int64_t end = 0;
    uint64_t epoch = 0;
    bool restart = false;
    double nearPulled = 0;  // at its end
  };
  // Where the near side stood moved at a block's end, for the measurements over it.
  struct PulledAt {
    int64_t end = 0;
    double pulled = 0;
  };
  // The estimation's latest: the route's line, or before there is one, a hunch (samples).
  struct Result {
    std::optional<DelayModel> model;
    std::optional<double> hunch;
    uint64_t epoch = 0;
  };

  void collect(const int16_t* far, const int16_t* near);
  void submit(Block& block);
  // On the estimation side (the queue, or inline).
  std::optional<Result> estimate(const Block& block);
  // How far the near side was moved at `position`, from the last blocks' ends.
  double pulledAt(int64_t position) const;
  void takeResults();
  void take(const Result& result);
  bool follow();
  bool followHunch(double jump);
  void newEpoch();

  const int64_t rate_;
  const int64_t frame_;
  const int64_t margin_;
  const double maxShift_;
  const EchoDelaySetting setting_;
  const Estimation estimation_;
  FarDelayLine line_;
  std::vector<int16_t> scratch_;  // one frame, for far frames nobody reads delayed
  double shift_ = 0;
  std::optional<double> trialShift_;
  bool onHunch_ = false;  // the trial's shift is a hunch's
  // What the shift keeps against the route's line after a trial ended without taking over.
  double offset_ = 0;
  std::optional<double> hunch_;       // before there is a route
  std::optional<double> hunchTried_;  // a hunch's shift whose trial ended without taking over
  // The route's line as if the near side had not been moved: the shift is its level less
  // nearPulled_.
  std::optional<DelayModel> model_;
  double nearPulled_ = 0;
  int64_t position_ = 0;  // pair position of the next frame
  uint64_t epoch_ = 0;
  bool restartNext_ = false;
  Block pending_;
  // Blocks on their way to the estimation, reused in turn: with at most kMaxBlocksInFlight
  // waiting, the one filled next has always been estimated already.
  std::array<Block, kMaxBlocksInFlight + 1> blocks_;
  size_t nextBlock_ = 0;

  // Estimation side: touched only by the queue (or inline, by the owner).
  std::unique_ptr<EchoDelayEstimator> estimator_;
  EchoDelayTracker tracker_;
  uint64_t estimatorEpoch_ = 0;
  // The last blocks' ends and how far the near side was moved there, oldest first: what an
  // estimate over several blocks is corrected by.
  std::array<PulledAt, 16> pulledAt_{};
  size_t pulledCount_ = 0;

  // Hand-over from the queue: the owner takes results only when the lock is free.
  std::mutex mailboxMutex_;
  std::optional<Result> mailbox_;
  std::atomic<bool> hasMail_{false};
  std::atomic<int> blocksInFlight_{0};
  // Last member: shut down before anything above it goes away.
  std::unique_ptr<dispatch::SerialQueue> queue_;
};

}  // namespace pavrel::system_audio
