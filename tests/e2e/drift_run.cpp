#include "drift_run.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "capture_checks.h"

namespace pavrel::e2e {

namespace {

using Seconds = std::chrono::duration<double>;

// Time from the microphone's loading to the first burst: the tools start and get ready in it.
constexpr Seconds kLead(4.0);
// What the output must hold after the last burst before it is measured, and how much longer
// it may take to come out.
constexpr Seconds kTail(1.0);
constexpr Seconds kWaitLimit(4.0);
constexpr double kSystemAmplitude = 0.3;
// The mixed output carries the microphone at three times its level.
constexpr double kMicrophoneAmplitude = 0.1;
// Where a burst counts as found (of full scale): a fifth of the quietest expected, the
// microphone-mode output's.
constexpr double kFoundFrom = 0.02;

// Silence of `seconds`, with a burst of the tone starting at each of `starts` (seconds), with
// the same 2 ms onset as the microphone's.
Samples burstTrack(double frequency, int rate, double seconds, double amplitude,
                   const std::vector<double>& starts) {
  Samples out(static_cast<size_t>(seconds * rate), 0);
  const auto length = static_cast<size_t>(kDriftBurstSeconds * rate);
  const double ramp = 0.002 * rate;
  for (const double start : starts) {
    const auto first = static_cast<size_t>(std::lround(start * rate));
    for (size_t n = 0; n < length && first + n < out.size(); ++n) {
      const auto i = static_cast<double>(n);
      const double gain = i < ramp ? 0.5 - 0.5 * std::cos(std::numbers::pi * i / ramp) : 1.0;
      out[first + n] = static_cast<int16_t>(std::lround(
          amplitude * 32767.0 * gain * std::sin(2 * std::numbers::pi * frequency * i / rate)));
    }
  }
  return out;
}

// How long after `instant` the first of `onsets` (samples) was read from the tool's output.
std::optional<double> lateMs(const RunningProgram& tool, const std::vector<double>& onsets,
                             Clock::time_point instant) {
  if (onsets.empty()) return std::nullopt;
  const auto byte = static_cast<size_t>(onsets.front()) * 2;
  for (const auto& arrival : tool.outputArrivals()) {
    if (arrival.size > byte) {
      return std::chrono::duration<double, std::milli>(arrival.time - instant).count();
    }
  }
  return std::nullopt;
}

// The least lag of a recorder's reads (`arrivals`) behind the bytes they bring (at `rate`)
// around `instant`; its change from one instant to another is how far the device it records
// ran from wall time in between (ms; - when it ran fast).
constexpr auto kLagWindow = std::chrono::seconds(2);

std::optional<double> leastLagAround(const std::vector<RunningProgram::Arrival>& arrivals,
                                     Clock::time_point instant, int rate) {
  if (arrivals.empty()) return std::nullopt;
  return leastOutputLagMs(arrivals, arrivals.front().time, instant - kLagWindow,
                          instant + kLagWindow, rate);
}

}  // namespace

std::vector<BurstTiming> againstTheSpeakers(const DriftRunResult& result) {
  std::vector<BurstTiming> timings = result.mixed;
  for (size_t k = 0; k < timings.size(); ++k) {
    const auto speakers = k < result.speakersMs.size() ? result.speakersMs[k] : std::nullopt;
    BurstTiming& timing = timings[k];
    if (!speakers) {
      timing.systemErrorMs.reset();
      timing.offsetMs.reset();
      continue;
    }
    if (timing.systemErrorMs) *timing.systemErrorMs -= *speakers;
    if (timing.offsetMs) *timing.offsetMs += *speakers;
  }
  return timings;
}

std::optional<DriftRunResult> runDrift(const PrivateSoundServer& server, const DriftRun& run,
                                       std::string& error) {
  if (run.bursts < 1 || run.periodSeconds <= 0) {
    error = "a run needs a burst at least, and a period";
    return std::nullopt;
  }
  const auto first = Clock::now() + std::chrono::duration_cast<Clock::duration>(kLead);
  std::vector<Clock::time_point> instants;
  std::vector<double> offsets;  // seconds from the first
  for (int k = 0; k < run.bursts; ++k) {
    offsets.push_back(k * run.periodSeconds);
    instants.push_back(first +
                       std::chrono::duration_cast<Clock::duration>(Seconds(offsets.back())));
  }
  auto microphone = server.addDriftingMicrophone(
      {run.ppm, instants, kMicrophoneBurstTone, kDriftBurstSeconds, kMicrophoneAmplitude}, error);
  if (!microphone) return std::nullopt;

  // The reference recorder first: the server reads the FIFO only while somebody records, and
  // what it held would reach the first tool at once, unlike a sound card's stream, which starts
  // afresh.
  auto reference = std::make_unique<RunningProgram>(RunningProgram::Options{
      {"parec", "--raw", "--format=s16le", "--rate=" + std::to_string(kDriftOutputRate),
       "--channels=1", "--latency-msec=20", "--device=driftmic"},
      server.clientEnvironment(),
      "/dev/null"});
  if (!reference->waitForOutputSize(bytesFor(0.1, kDriftOutputRate), kStartLimit)) {
    error = "parec did not record the microphone:\n" + reference->errorText();
    return std::nullopt;
  }
  auto speakers = std::make_unique<RunningProgram>(RunningProgram::Options{
      {"parec", "--raw", "--format=s16le", "--rate=" + std::to_string(kDriftOutputRate),
       "--channels=1", "--latency-msec=20", "--device=speakers.monitor"},
      server.clientEnvironment(),
      "/dev/null"});
  Environment mixedEnv = run.mixedChanges;
  mixedEnv["PAVREL_CAPTURE_MODE"] = "mixed";
  auto mixed = server.startTool(mixedEnv);
  auto microphoneOnly = server.startTool({{"PAVREL_CAPTURE_MODE", "microphone"}});
  for (auto* tool : {mixed.get(), microphoneOnly.get()}) {
    if (!tool->waitForLine("PAVREL_READY", kStartLimit)) {
      error = "the tool did not get ready:\n" + tool->errorText();
      return std::nullopt;
    }
  }
  const long droppedBefore = microphone->droppedSamples();

  // The null sink plays at the server's clock, the steady clock: the player's bursts reach it
  // at the instants, late by the player's start-up and buffer, the same for every burst.
  const double lead = Seconds(first - Clock::now()).count();
  if (lead < 0.5) {
    error = "the tools took too long to get ready: the first burst was due " +
            std::to_string(lead) + " s from then";
    return std::nullopt;
  }
  std::vector<double> starts;
  for (const double offset : offsets) starts.push_back(lead + offset);
  auto player = server.play("speakers",
                            burstTrack(kSystemBurstTone, kDriftOutputRate,
                                       starts.back() + kTail.count(), kSystemAmplitude, starts),
                            kDriftOutputRate);
  const auto last = instants.back() + std::chrono::duration_cast<Clock::duration>(kTail);
  if (run.holdUpMs > 0) {
    std::this_thread::sleep_until(
        first + std::chrono::duration_cast<Clock::duration>(Seconds(run.holdUpAfterSeconds)));
    if (!server.holdUp(milliseconds(run.holdUpMs), error)) return std::nullopt;
  }
  std::this_thread::sleep_until(last);

  DriftRunResult result;
  const auto onsets = [](const RunningProgram& program, double tone) {
    return burstOnsets(outputSamples(program, 0), tone, kDriftOutputRate, kDriftBurstSeconds,
                       kFoundFrom);
  };
  // The mixed output may carry the system sound a second or more late (a lag it can take at
  // start-up and keep), so wait, within limits, until the last burst is in every output.
  for (;;) {
    const auto mixedSystem = onsets(*mixed, kSystemBurstTone);
    const auto mixedMicrophone = onsets(*mixed, kMicrophoneBurstTone);
    const auto microphoneAlone = onsets(*microphoneOnly, kMicrophoneBurstTone);
    result.mixed = timeBursts(offsets, mixedSystem, mixedMicrophone, kDriftOutputRate);
    result.microphone = timeBursts(offsets, {}, microphoneAlone, kDriftOutputRate);
    result.reference =
        timeBursts(offsets, {}, onsets(*reference, kMicrophoneBurstTone), kDriftOutputRate);
    result.mixedSystemLateMs = lateMs(*mixed, mixedSystem, first);
    result.mixedMicrophoneLateMs = lateMs(*mixed, mixedMicrophone, first);
    result.microphoneLateMs = lateMs(*microphoneOnly, microphoneAlone, first);
    const bool complete = result.mixed.back().offsetMs &&
                          result.microphone.back().microphoneErrorMs &&
                          result.reference.back().microphoneErrorMs;
    if (complete || Clock::now() > last + kWaitLimit) break;
    std::this_thread::sleep_for(milliseconds(250));
  }
  // When each burst really sounded: where parec heard it in what the speakers played (a player
  // that ran dry for a moment plays everything after later), plus how far the speakers' clock
  // had run from wall time by then.
  const auto played = timeBursts(offsets,
                                 burstOnsets(outputSamples(*speakers, 0), kSystemBurstTone,
                                             kDriftOutputRate, kDriftBurstSeconds, kFoundFrom),
                                 {}, kDriftOutputRate);
  const auto arrivals = speakers->outputArrivals();
  const auto atFirst = leastLagAround(arrivals, first, kDriftOutputRate);
  for (size_t k = 0; k < instants.size(); ++k) {
    const auto atInstant = leastLagAround(arrivals, instants[k], kDriftOutputRate);
    const auto clock = atFirst && atInstant ? std::optional(*atInstant - *atFirst) : std::nullopt;
    const auto shifted = k < played.size() ? played[k].systemErrorMs : std::nullopt;
    result.speakersMs.push_back(clock && shifted ? std::optional(*clock + *shifted) : std::nullopt);
  }
  result.droppedSamples = microphone->droppedSamples() - droppedBefore;
  result.mixedErrors = mixed->errorText();
  result.microphoneErrors = microphoneOnly->errorText();
  return result;
}

}  // namespace pavrel::e2e
