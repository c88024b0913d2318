/*
 * Tabulates the reader's interpolation kernel and turns it into weights. One table, built on first
 * use, feeds both paths: weights() blends two neighbouring rows for a given fraction, while
 * makeLaneRows() lays the same rows out, with their differences worked out beforehand, for the
 * vector loops of addAt. Both paths therefore agree up to rounding.
 */
#include "audio/fractional_reader.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace pavrel::audio {

namespace {

constexpr double kKaiserBeta = 8.0;

// Sums the power series of the modified Bessel function I0, each term made from the last.
// Arguments here stay within 0 to 8, where the terms left out are negligible.
double besselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 30; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

// Row p holds the weights for fraction p / kPhases; the extra row closes the interpolation.
std::vector<std::array<float, FractionalReader::kTaps>> makeTable() {
  constexpr int kHalf = FractionalReader::kHalfTaps;
  constexpr int kPhases = FractionalReader::kPhases;
  std::vector<std::array<float, FractionalReader::kTaps>> table(kPhases + 1);
  for (int phase = 0; phase <= kPhases; ++phase) {
    const double fraction = static_cast<double>(phase) / kPhases;
    double sum = 0;
    std::array<double, FractionalReader::kTaps> row{};
    for (int tap = 0; tap < FractionalReader::kTaps; ++tap) {
      // For fraction 0.25, tap 7 lies at −0.25 and tap 8 at 0.75.
      const double distance = static_cast<double>(tap - (kHalf - 1)) - fraction;
      const double sinc =
          distance == 0 ? 1.0
                        : std::sin(std::numbers::pi * distance) / (std::numbers::pi * distance);
      const double edge = distance / kHalf;
      const double window =
          std::abs(edge) >= 1
              ? 0.0
              : besselI0(kKaiserBeta * std::sqrt(1 - edge * edge)) / besselI0(kKaiserBeta);
      row[tap] = sinc * window;
      sum += row[tap];
    }
    // Unity gain at DC for every position.
    for (int tap = 0; tap < FractionalReader::kTaps; ++tap) {
      table[phase][tap] = static_cast<float>(row[tap] / sum);
    }
  }
  return table;
}

const std::vector<std::array<float, FractionalReader::kTaps>>& table() {
  // Built once, by the first caller; concurrent first callers wait for it.
  static const auto rows = makeTable();
  return rows;
}

}  // namespace

FractionalReader::LaneRows FractionalReader::makeLaneRows() {
  LaneRows rows{std::vector<float>(size_t{kPhases} * kMonoRow),
                std::vector<float>(size_t{kPhases} * kStereoRow)};
  // The table's extra row gets none here: it only serves as phase 255's successor.
  for (int phase = 0; phase < kPhases; ++phase) {
    const auto& low = table()[phase];
    const auto& high = table()[phase + 1];
    float* monoRow = rows.mono.data() + static_cast<size_t>(phase) * kMonoRow;
    float* stereoRow = rows.stereo.data() + static_cast<size_t>(phase) * kStereoRow;
    for (int tap = 0; tap < kTaps; ++tap) {
      const float toNext = high[tap] - low[tap];
      monoRow[tap] = low[tap];
      monoRow[kTaps + tap] = toNext;
      stereoRow[2 * tap] = stereoRow[2 * tap + 1] = low[tap];
      stereoRow[2 * kTaps + 2 * tap] = stereoRow[2 * kTaps + 2 * tap + 1] = toNext;
    }
  }
  return rows;
}

// `fraction` must stay below 1 so that row phase + 1 exists. 0.3 gives scaled 76.8: row 76, moved
// 0.8 of the way to row 77.
void FractionalReader::weights(double fraction, std::array<float, kTaps>& out) {
  const double scaled = fraction * kPhases;
  const int phase = static_cast<int>(scaled);
  const auto mix = static_cast<float>(scaled - phase);
  const auto& low = table()[phase];
  const auto& high = table()[phase + 1];
  for (int tap = 0; tap < kTaps; ++tap) out[tap] = low[tap] + (high[tap] - low[tap]) * mix;
}

}  // namespace pavrel::audio
