#pragma once

#include <optional>
#include <string>
#include <vector>

#include "burst_timing.h"
#include "sound_server.h"

namespace pavrel::e2e {

// What one run measures with, and what is heard where: the system sound's bursts and the
// microphone's are tones 1500 Hz apart, so that each is found in a mixed output alone.
inline constexpr int kDriftOutputRate = 16000;
inline constexpr double kSystemBurstTone = 1000;
inline constexpr double kMicrophoneBurstTone = 2500;
inline constexpr double kDriftBurstSeconds = 0.06;

struct DriftRun {
  double ppm = 0;            // the microphone's clock against the steady clock
  double periodSeconds = 4;  // between bursts
  int bursts = 8;
  Environment mixedChanges;  // more for the mixed-mode tool (PAVREL_AEC=0, say)
  // The server held up (every process stopped) for holdUpMs this long after the first burst's
  // instant, between two bursts; none when holdUpMs is 0.
  double holdUpAfterSeconds = 0;
  int holdUpMs = 0;
};

struct DriftRunResult {
  std::vector<BurstTiming> mixed;       // both sides of the mixed-mode output
  std::vector<BurstTiming> microphone;  // the microphone-mode output (its side only)
  // parec recording the microphone as it is, beside the tools: its side drifts by the ppm
  // (+1000 ppm: +1 ms a second), which shows the simulated microphone really does.
  std::vector<BurstTiming> reference;
  // When the speakers really played each burst, against wall time since the first (ms, - for
  // early), as parec on their monitor heard it: where the burst lies in what they played (a
  // player that ran dry plays what follows later) plus how far their clock ran from wall time
  // by then (the least lag of parec's reads around the instant; a null sink keeps the server's
  // timer, which runs tens of ppm off the steady clock). The system sound is right to follow
  // it; the offset less it is the tool's own.
  std::vector<std::optional<double>> speakersMs;
  // How long after it sounded the first burst reached each output (when the tool's standard
  // output was read): where a constant offset comes from.
  std::optional<double> mixedSystemLateMs;
  std::optional<double> mixedMicrophoneLateMs;
  std::optional<double> microphoneLateMs;
  long droppedSamples = 0;  // microphone samples the server left unread while the tools ran
  std::string mixedErrors;  // the tools' standard error, for a failure message
  std::string microphoneErrors;
};

// The timings with the speakers' own drift taken out: system sound and offset as the tool
// would show them had the speakers kept wall time.
std::vector<BurstTiming> againstTheSpeakers(const DriftRunResult& result);

// Loads a DriftingMicrophone at `run.ppm`, starts the capture tool in mixed and in microphone
// mode side by side, and once both are ready plays a burst on the speakers every
// `run.periodSeconds` while the microphone makes one at the same instants. Both outputs are
// measured once the last burst is in: timeBursts() of the mixed one on both sides, of the
// microphone one on its side. nullopt with the reason in `error` when the run could not be made.
std::optional<DriftRunResult> runDrift(const PrivateSoundServer& server, const DriftRun& run,
                                       std::string& error);

}  // namespace pavrel::e2e
