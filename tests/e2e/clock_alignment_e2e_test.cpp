// A microphone on a clock of its own, 600 ppm fast or slow (a headset's runs up to 300 ppm
// away from the computer's; twice that shows in half a minute what those show in one): the
// capture tool must take its drift up. Bursts made at the same wall-clock instants on
// the system sound and on the microphone come out together in mixed mode, and the output's
// sample count runs with wall time on each side, in mixed and in microphone mode alike
// (bench/mic-drift measures the same over many minutes).
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "drift_run.h"
#include "sound_server.h"

namespace pavrel::e2e {
namespace {

// How far the microphone's bursts may wander against the system sound's, end to end: within
// the jitter of two streams' fragments, far below what a lip-sync or an echo canceller notices.
constexpr double kOffsetRangeMs = 5.0;
// How far a side's output time may run from wall time: the buffering of a stream, never a
// growing debt.
constexpr double kTimelineMs = 20.0;

class ClockAlignment : public ::testing::TestWithParam<std::tuple<ServerKind, double>> {
 protected:
  void SetUp() override {
    const ServerKind kind = std::get<0>(GetParam());
    if (const std::string why = serverUnavailable(kind); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    server_ = PrivateSoundServer::start(kind, error);
    ASSERT_TRUE(server_) << error;
  }

  std::unique_ptr<PrivateSoundServer> server_;
};

// Nothing found on a side is a failure of its own, not a pass of the checks below; what the
// tool said may tell why.
void expectAllFound(const std::vector<BurstTiming>& timings,
                    std::optional<double> BurstTiming::*column, const char* what,
                    const std::string& toolErrors) {
  EXPECT_EQ(summarize(timings, column).count, timings.size())
      << what << ": bursts not found\n"
      << describe(timings) << "the tool's standard error:\n"
      << toolErrors;
}

// Eight bursts 4 s apart: 28 s of drift, 17 ms of it at 600 ppm if nothing takes it up. The
// canceller stays on, as users run it: the two sides' bursts are unrelated, so it leaves the
// microphone's alone.
TEST_P(ClockAlignment, MicrophoneKeepsWallTimeAndStaysWithTheSystemSound) {
  const double ppm = std::get<1>(GetParam());
  std::string error;
  const auto run = runDrift(*server_, {ppm, 4.0, 8, {}}, error);
  ASSERT_TRUE(run) << error;
  const TimingSummary offset = summarize(run->mixed, &BurstTiming::offsetMs);
  // The speakers (a null sink) keep the server's timer, a few tens of ppm off the steady clock,
  // and the system sound rightly follows them: the tool's own offset is the one without that.
  const std::vector<BurstTiming> ownTimings = againstTheSpeakers(*run);
  const TimingSummary ownOffset = summarize(ownTimings, &BurstTiming::offsetMs);
  const TimingSummary system = summarize(ownTimings, &BurstTiming::systemErrorMs);
  const TimingSummary mixedMicrophone = summarize(run->mixed, &BurstTiming::microphoneErrorMs);
  const TimingSummary microphone = summarize(run->microphone, &BurstTiming::microphoneErrorMs);
  const auto late = [](const std::optional<double>& ms) {
    return ms ? std::to_string(std::lround(*ms)) + " ms" : std::string("-");
  };
  std::printf(
      "microphone %+g ppm (parec heard it drift %+.1f ms): mixed: offset %+.1f -> %+.1f ms "
      "(range %.1f, %+.2f ms/min; the speakers drifted %+.1f ms, range without that %.1f), "
      "timeline worst %+.1f ms on the system side (against the speakers), %+.1f ms on the "
      "microphone's; microphone mode: timeline worst %+.1f ms; first burst out after %s "
      "(system) and %s (microphone) in mixed mode, %s in microphone mode\n",
      ppm, summarize(run->reference, &BurstTiming::microphoneErrorMs).last, offset.first,
      offset.last, offset.range, offset.slopePerMinute, run->speakersMs.back().value_or(NAN),
      ownOffset.range, system.worst, mixedMicrophone.worst, microphone.worst,
      late(run->mixedSystemLateMs).c_str(), late(run->mixedMicrophoneLateMs).c_str(),
      late(run->microphoneLateMs).c_str());
  // The microphone really runs at its ppm, and lost nothing on the way in: a pass is not
  // one of a microphone on the computer's clock.
  EXPECT_EQ(run->droppedSamples, 0);
  const TimingSummary reference = summarize(run->reference, &BurstTiming::microphoneErrorMs);
  ASSERT_EQ(reference.count, run->reference.size())
      << "parec did not hear every burst of the microphone\n"
      << describe(run->reference);
  EXPECT_NEAR(reference.last, ppm * 1e-3 * run->reference.back().seconds, 3.0)
      << "the simulated microphone does not run at its rate (parec's recording)\n"
      << describe(run->reference);

  expectAllFound(run->mixed, &BurstTiming::offsetMs, "mixed mode", run->mixedErrors);
  ASSERT_EQ(ownOffset.count, offset.count) << "parec on the speakers' monitor heard too little";
  EXPECT_LE(ownOffset.range, kOffsetRangeMs)
      << "mixed mode: the microphone drifts against the system sound (per burst: output time "
         "less wall time on each side, and the microphone's onset less the system's, with the "
         "speakers' own drift taken out)\n"
      << describe(ownTimings);
  EXPECT_LE(std::abs(system.worst), kTimelineMs)
      << "mixed mode: the output's time runs away from the time the speakers played\n"
      << describe(ownTimings);

  expectAllFound(run->microphone, &BurstTiming::microphoneErrorMs, "microphone mode",
                 run->microphoneErrors);
  EXPECT_LE(std::abs(microphone.worst), kTimelineMs)
      << "microphone mode: the output's time runs away from wall time\n"
      << describe(run->microphone);
}

// The whole server held up for 300 ms between two bursts, as a machine that stalls holds it up:
// the devices' time goes on meanwhile, and each stream then delivers what it made at once, in
// fragments of its own size. Both sides come back at their place in time, so the microphone
// stays with the system sound through it, and no side's output time runs away.
//
// On PipeWire the microphone loses quanta meanwhile (its source goes on, the graph does not), so
// the time that went out no longer says where its stream is: the microphone is checked there
// (it came back 21-33 ms off its place before). The system sound there is checked where it plays
// on, at the last burst: the speakers (null sinks) stop with the server and play on late, and
// their stream's first delivery after it looks like a paused player's (one graph cycle, or 50 ms
// at once, as PipeWire's pulse server hands a player its sound after a pause). Told from that
// stream alone, in about one run in ten the rest of the heap followed and the stream played on
// 8-55 ms later (kept, or given back over minutes); the microphone running dry with it says it
// was a stall. The first burst after it came out 79-207 ms late, the next ones in place, in about
// one run in forty (the tool's input held its delay steady through it where traced), so it is
// not checked there.
class HeldUpServer : public ClockAlignment {};

TEST_P(HeldUpServer, TheMicrophoneStaysWithTheSystemSoundThroughIt) {
  const bool everyBurstChecked = std::get<0>(GetParam()) == ServerKind::PulseAudio;
  DriftRun drift{std::get<1>(GetParam()), 4.0, 6, {}};
  drift.holdUpAfterSeconds = 10;  // between the bursts at 8 and 12 s
  drift.holdUpMs = 300;
  std::string error;
  const auto run = runDrift(*server_, drift, error);
  ASSERT_TRUE(run) << error;
  EXPECT_EQ(run->droppedSamples, 0);
  const std::vector<BurstTiming> ownTimings = againstTheSpeakers(*run);
  const TimingSummary ownOffset = summarize(ownTimings, &BurstTiming::offsetMs);
  std::printf("held up 300 ms: offset range %.1f ms (without the speakers' drift)\n%s",
              ownOffset.range, describe(ownTimings).c_str());
  expectAllFound(run->mixed, &BurstTiming::offsetMs, "mixed mode", run->mixedErrors);
  ASSERT_EQ(ownOffset.count, run->mixed.size())
      << "parec on the speakers' monitor heard too little";
  if (everyBurstChecked) {
    EXPECT_LE(ownOffset.range, kOffsetRangeMs)
        << "mixed mode: the microphone moved against the system sound\n"
        << describe(ownTimings);
    EXPECT_LE(std::abs(summarize(ownTimings, &BurstTiming::systemErrorMs).worst), kTimelineMs)
        << describe(ownTimings);
  } else {
    EXPECT_LE(std::abs(ownTimings.back().systemErrorMs.value_or(NAN)), kOffsetRangeMs)
        << "mixed mode: the system sound plays on away from its place\n"
        << describe(ownTimings);
  }
  // The microphone back at its place: within the jitter the offset is allowed, far less than
  // the time it may be behind wall time.
  EXPECT_LE(std::abs(summarize(run->mixed, &BurstTiming::microphoneErrorMs).worst), kOffsetRangeMs)
      << describe(run->mixed);
  expectAllFound(run->microphone, &BurstTiming::microphoneErrorMs, "microphone mode",
                 run->microphoneErrors);
  EXPECT_LE(std::abs(summarize(run->microphone, &BurstTiming::microphoneErrorMs).worst),
            kOffsetRangeMs)
      << "microphone mode\n"
      << describe(run->microphone);
}

// Names the instances ClockAlignment.Test/PulseAudio_Plus600ppm and so on.
struct DriftName {
  std::string operator()(
      const ::testing::TestParamInfo<std::tuple<ServerKind, double>>& param) const {
    const double ppm = std::get<1>(param.param);
    return std::string(serverName(std::get<0>(param.param))) + (ppm < 0 ? "_Minus" : "_Plus") +
           std::to_string(std::lround(std::abs(ppm))) + "ppm";
  }
};

INSTANTIATE_TEST_SUITE_P(, ClockAlignment,
                         ::testing::Combine(::testing::Values(ServerKind::PulseAudio,
                                                              ServerKind::PipeWire),
                                            ::testing::Values(600.0, -600.0)),
                         DriftName());
INSTANTIATE_TEST_SUITE_P(, HeldUpServer,
                         ::testing::Combine(::testing::Values(ServerKind::PulseAudio,
                                                              ServerKind::PipeWire),
                                            ::testing::Values(0.0)),
                         DriftName());

}  // namespace
}  // namespace pavrel::e2e
