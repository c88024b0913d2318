#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "echo_delay_fft.h"

namespace pavrel::system_audio {

// One measurement of how far the near signal lags the far one.
struct DelayEstimate {
  double delay = 0;      // in samples at the canceller's rate, fractional
  double peakRatio = 0;  // the correlation peak over the RMS of every lag searched
  bool confident = false;
  int64_t at = 0;  // the pair position (samples since start) the measurement stands for
  // A sharp peak over far with some bandwidth, short only of the evidence that far and near
  // are related: enough to try the delay on a second filter, whose cancelling is the evidence.
  bool plausible = false;
};

// The echo path's delay by generalised cross-correlation: both signals are decimated to about
// 4 kHz (speech's echo is there, and the transforms stay small), cut into blocks of half a
// second, and their cross-spectrum and power spectra are averaged over the last few seconds.
// The averaged cross-spectrum weighted by the power spectra (SCOT: a coherence with its phase)
// gives a correlation over lags of 0 to 1 s with one sharp peak at the delay, whatever the
// colour of the signals; uncorrelated signals give no peak that stands out.
//
// That weighting lifts every bin to the same weight, leakage included, and the leakage of
// steady narrowband signals (tones, held chords) is as alike from block to block as the
// signals are: two unrelated tones give a sharp, steady peak at some lag, often 0 or 1 s where
// the blocks' edges meet. So a peak is confident only on evidence that far and near are
// related: far must spread over at least kMinBandwidthHz (a tone can at most keep a delay
// found before), and far at the peak's lag must explain the last 2 s of near (their normalised
// correlation on the time signals) kSignificance times better than unrelated signals with
// these spectra would by chance. A peak is plausible (worth a hunch, which only cancelling can
// confirm) from kMinHunchBandwidthHz: the first second of voiced speech, its power in the
// harmonics of one pitch, spreads over 20 Hz or so, a tone over a few.
//
// Not thread-safe; blocks come in order.
class EchoDelayEstimator {
 public:
  static constexpr double kConfidentRatio = 9.0;
  static constexpr double kMinBandwidthHz = 25.0;
  static constexpr double kMinHunchBandwidthHz = 10.0;
  static constexpr double kSignificance = 6.0;

  explicit EchoDelayEstimator(int64_t sampleRate);

  // Samples at the canceller's rate per block, and the longest delay searched.
  int64_t blockSamples() const { return blockDecimated_ * factor_; }
  int64_t maxDelay() const { return maxLagDecimated_ * factor_; }

  // One block of blockSamples() paired far and near samples ending at pair position `end`.
  // Nothing when the block is too quiet to say anything (either side below about -70 dBFS).
  std::optional<DelayEstimate> addBlock(std::span<const int16_t> far, std::span<const int16_t> near,
                                        int64_t end);
  // Forgets every block so far: the two streams no longer line up as they did.
  void restart();

 private:
  struct Decimator {
    std::vector<float> history;   // the last taps - 1 input samples
    std::vector<float> extended;  // history then one block, rebuilt in place per block
  };
  void decimate(std::span<const int16_t> in, Decimator& state, float* out) const;
  DelayEstimate correlate(int64_t end);
  // |Normalised correlation| of the recent near samples with far `lag` decimated samples
  // earlier: how much of near an echo path of that delay explains.
  double coherenceAt(size_t lag) const;

  const int64_t factor_;
  const int64_t blockDecimated_;
  const int64_t maxLagDecimated_;
  const double decimatedRate_;
  const Fft fft_;
  std::vector<float> lowpass_;
  Decimator farDecimator_, nearDecimator_;
  // The last kRecentBlocks blocks of near, and of far with maxLagDecimated_ samples before
  // them, newest last.
  std::vector<float> farHistory_;
  std::vector<float> nearHistory_;
  std::vector<float> re_, im_;
  std::vector<double> crossRe_, crossIm_, farPower_, nearPower_;
  int64_t blocks_ = 0;  // correlated since the last restart
  int64_t filled_ = 0;  // decimated since the last restart
};

}  // namespace pavrel::system_audio
