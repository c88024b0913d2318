// A Bluetooth headset switching profiles during a call: its devices go and new ones of another
// rate come and become the defaults, and a player that follows the default sink, as
// applications do, moves with them. The tool must hear that player on every new sink soon after
// the sink plays it, however often the switch goes back and forth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

#include "capture_checks.h"
#include "sound_server.h"

namespace pavrel::e2e {
namespace {

constexpr int kRate = 16000;
constexpr double kTone = 440;
constexpr double kAmplitude = 0.3;
// How long each profile lasts before the next switch.
constexpr auto kProfileTime = milliseconds(2500);
// How soon after a sink plays the player the tool must hear it: the server moving the player,
// the tool noticing and opening a monitor on the new sink, and its mix's buffer.
constexpr auto kFollowLimit = milliseconds(500);
constexpr size_t kWindow = kRate / 20;
// Shorter breaks are not a lost player (see check()).
constexpr size_t kLongestBreak = 2 * kWindow;

// The headset's two faces, as the Bluetooth stack presents them: A2DP, a 48 kHz stereo sink and
// no microphone (the default source goes back to the computer's own, micsink.monitor here);
// HSP/HFP, a 16 kHz sink and a 16 kHz microphone. Each switch removes the old devices and
// creates new ones.
struct Profile {
  const char* sink;
  int rate;
  int channels;
  const char* microphone;  // null: none
};
constexpr Profile kA2dp{"headset_a2dp", 48000, 2, nullptr};
constexpr Profile kHsp{"headset_hsp", 16000, 1, "headset_mic"};
// The computer's own speakers, and a headset profile without a microphone, to switch between.
constexpr Profile kSpeakers{"speakers", 48000, 2, nullptr};
constexpr Profile kMonoHeadset{"headset_mono", 16000, 1, nullptr};

double level() {
  return rmsDbfs(sine(kTone, kRate, 1.0, kAmplitude));
}

// Every byte of a program's output read by `time`.
size_t sizeAt(const std::vector<RunningProgram::Arrival>& arrivals, Clock::time_point time) {
  size_t size = 0;
  for (const auto& arrival : arrivals) {
    if (arrival.time > time) break;
    size = arrival.size;
  }
  return size;
}

// When the output's byte `offset` was read.
Clock::time_point readAt(const std::vector<RunningProgram::Arrival>& arrivals, size_t offset) {
  const auto found = std::find_if(arrivals.begin(), arrivals.end(),
                                  [&](const auto& arrival) { return arrival.size > offset; });
  return found == arrivals.end() ? Clock::time_point::max() : found->time;
}

// When the tone first came out of a parec on a sink's monitor: the sink played it then.
std::optional<Clock::time_point> firstPlayed(const RunningProgram& reference) {
  const Samples out = outputSamples(reference, 0);
  for (size_t at = 0; at + kWindow <= out.size(); at += kWindow) {
    if (toneDbfs(SampleView(out).subspan(at, kWindow), kTone, kRate) > level() - 6) {
      return readAt(reference.outputArrivals(), 2 * (at + kWindow) - 1);
    }
  }
  return std::nullopt;
}

class ProfileSwitch : public SoundServerTest {
 protected:
  // One profile's time: its sink, a parec on the sink's monitor that tells when the sink played
  // the tone, and when it began (the switch to it started) and ended (the next one started).
  struct Stretch {
    const Profile* profile;
    std::unique_ptr<RunningProgram> reference;
    Clock::time_point begin;
    Clock::time_point end;
  };

  // Loads the profile's devices; returns their modules.
  std::vector<std::string> load(const Profile& profile) {
    std::vector<std::vector<std::string>> modules{
        {"module-null-sink", std::string("sink_name=") + profile.sink,
         "rate=" + std::to_string(profile.rate), "channels=" + std::to_string(profile.channels)}};
    if (profile.microphone) {
      // A real-looking source, not a monitor. PipeWire's pulse server (0.3.65) has no
      // module-null-source; a null sink of the source class is its virtual source.
      const std::string name = std::string(profile.microphone);
      if (server().kind() == ServerKind::PipeWire) {
        modules.push_back({"module-null-sink", "sink_name=" + name,
                           "media.class=Audio/Source/Virtual", "rate=16000", "channels=1"});
      } else {
        modules.push_back(
            {"module-null-source", "source_name=" + name, "rate=16000", "channels=1"});
      }
    }
    std::vector<std::string> indices;
    for (auto& args : modules) {
      args.insert(args.begin(), "load-module");
      const auto loaded = server().pactl(args);
      EXPECT_TRUE(loaded.succeeded()) << args[1] << ": " << loaded.err;
      indices.push_back(loaded.out.substr(0, loaded.out.find('\n')));
    }
    return indices;
  }

  void makeDefault(const Profile& profile) {
    EXPECT_TRUE(server().pactl({"set-default-sink", profile.sink}).succeeded());
    const std::string source = profile.microphone ? profile.microphone : "micsink.monitor";
    EXPECT_TRUE(server().pactl({"set-default-source", source}).succeeded());
  }

  void unload(const std::vector<std::string>& modules) {
    for (const auto& module : modules) {
      const auto unloaded = server().pactl({"unload-module", module});
      EXPECT_TRUE(unloaded.succeeded()) << module << ": " << unloaded.err;
    }
  }

  // A parec on the profile's sink, stopped when the next switch starts. Left running, it is
  // moved by PipeWire's session manager to the default sink's monitor once its sink is gone,
  // and those moves, beside the tool's streams following the player, now and then crashed
  // pipewire-pulse 0.3.65 (SIGBUS in its audioconvert): a crash of the rig's making.
  std::unique_ptr<RunningProgram> startReference(const Profile& profile) {
    return std::make_unique<RunningProgram>(RunningProgram::Options{
        {"parec", "-d", std::string(profile.sink) + ".monitor", "--raw", "--format=s16le",
         "--rate=16000", "--channels=1", "--latency-msec=20"},
        server().clientEnvironment(),
        "/dev/null"});
  }

  // PipeWire's session manager applies a default a moment after it is asked to.
  bool waitForDefaultSink(const std::string& sink) {
    for (int i = 0; i < 50; ++i) {
      if (server().pactl({"info"}).out.find("Default Sink: " + sink + "\n") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  // The headset starts in A2DP with the tool capturing and a call playing, then switches to
  // HSP and back: the new devices loaded, made the defaults, the old ones unloaded, as
  // the Bluetooth stack does. Then every 50 ms of output from `kFollowLimit` after a sink
  // played the tone to the next switch must hold it, at the level played.
  void switchProfilesDuringACall(const Environment& mode) {
    std::vector<Stretch> stretches;
    std::vector<std::string> modules = load(kA2dp);
    stretches.push_back({&kA2dp, startReference(kA2dp), Clock::now(), {}});
    makeDefault(kA2dp);
    ASSERT_TRUE(waitForDefaultSink(kA2dp.sink));
    auto tool = server().startTool(mode);
    ASSERT_TRUE(tool->waitForLine("PAVREL_READY", kStartLimit)) << tool->errorText();
    auto call = server().play("", sine(kTone, kRate, 30.0, kAmplitude), kRate);

    // A PulseAudio null sink renders two seconds of silence ahead when it is created, before
    // it serves anyone's request for short steps (a real device takes back what it has not
    // played): its player is heard that much later, and each profile lasts that much longer.
    const auto profileTime =
        kProfileTime +
        (server().kind() == ServerKind::PulseAudio ? milliseconds(2000) : milliseconds(0));
    // Once there and back: each switch is also a chance for pipewire-pulse 0.3.65 to die (SIGBUS
    // in its audioconvert) while the tool records, which a second round trip doubled.
    for (const Profile* next : {&kHsp, &kA2dp}) {
      lastUntilPlayedLongEnough(stretches.back(), profileTime);
      const auto switchedAt = Clock::now();
      stretches.back().end = switchedAt;
      stretches.back().reference->sendSignal(SIGTERM);
      const auto loaded = load(*next);
      stretches.push_back({next, startReference(*next), switchedAt, {}});
      makeDefault(*next);
      unload(modules);
      modules = loaded;
    }
    lastUntilPlayedLongEnough(stretches.back(), profileTime);
    stretches.back().end = Clock::now();

    std::ostringstream report;
    for (size_t i = 0; i < stretches.size(); ++i) check(*tool, i, stretches[i], report);
    // The output keeps time through each switch: whatever is away meanwhile (in mixed mode the
    // microphone) is silence, not missing time, and no system sound is cut for it.
    const auto arrivals = tool->outputArrivals();
    for (size_t i = 1; i < stretches.size(); ++i) {
      const auto before =
          leastOutputLagMs(arrivals, tool->startedAt(), stretches[i - 1].begin + milliseconds(1000),
                           stretches[i].begin, kRate);
      const auto after =
          leastOutputLagMs(arrivals, tool->startedAt(), stretches[i].begin + milliseconds(1500),
                           stretches[i].end, kRate);
      if (!before || !after) continue;
      std::printf("switch #%zu: the output's lag %.1f ms before, %.1f ms after\n", i, *before,
                  *after);
      if (std::abs(*after - *before) > 20.0) {
        report << "  switch #" << i << " to " << stretches[i].profile->sink << ": "
               << *after - *before << " ms of output lost (+) or added (-)\n";
      }
    }
    if (!report.str().empty()) {
      ADD_FAILURE() << "the call went missing or the output lost time (the call expected at "
                    << level() << " dBFS; times from the tool's start):\n"
                    << report.str() << "the tool's standard error:\n"
                    << tool->errorText();
    }
  }

  // A profile lasts `time`, and longer while its sink has not yet played the call for what
  // check() looks at: the session manager moves the player a moment after the default changes,
  // on a busy machine more than a second later. Never more than 5 s longer.
  static void lastUntilPlayedLongEnough(const Stretch& stretch, milliseconds time) {
    std::this_thread::sleep_for(time);
    const auto latest = Clock::now() + milliseconds(5000);
    for (;;) {
      const auto played = firstPlayed(*stretch.reference);
      const auto now = Clock::now();
      if ((played && *played + kFollowLimit + milliseconds(1000) <= now) || now >= latest) return;
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  // Adds to `report` where the call was missing from the tool's output in stretch #i.
  void check(const RunningProgram& tool, size_t i, const Stretch& stretch, std::ostream& report) {
    const auto since = [&](Clock::time_point time) {
      return std::chrono::duration<double>(time - tool.startedAt()).count();
    };
    const auto played = firstPlayed(*stretch.reference);
    if (!played || *played + kFollowLimit + milliseconds(1000) > stretch.end) {
      // The session manager moving the player late, or the player broken by the server (which
      // monitors that kept it running used to set off: see the test below).
      ADD_FAILURE() << "the call was not played: profile #" << i << ", " << stretch.profile->sink
                    << " from " << since(stretch.begin)
                    << " s, did not play the call a second and more before the next switch; "
                       "its parec said: "
                    << stretch.reference->errorText() << "\nsink inputs at the end:\n"
                    << server().pactl({"list", "short", "sink-inputs"}).out << "sinks:\n"
                    << server().pactl({"list", "short", "sinks"}).out;
      return;
    }
    const auto arrivals = tool.outputArrivals();
    const Samples out = outputSamples(tool, 0);
    // Bytes read after a moment hold what was played before it, less the output latency.
    const size_t from = sizeAt(arrivals, *played + kFollowLimit) / 2;
    const size_t to = sizeAt(arrivals, stretch.end) / 2;
    const auto toneAt = [&](size_t at) {
      return toneDbfs(SampleView(out).subspan(at, kWindow), kTone, kRate, kMixMaxCorrection);
    };
    const auto heard = [&](size_t at) { return std::abs(toneAt(at) - level()) <= 2.0; };
    // Stretches of output without the call, in samples, and the loudest the tone was there.
    struct Missing {
      size_t from;
      size_t to;
      double loudest;
    };
    std::optional<Missing> missing;
    // A lost player is missing for the rest of the profile. A window or two low is a break in
    // the timeline, which a switch may cost (in mixed mode the microphone restarts and the
    // system sound waiting for it is trimmed): printed, but not what this test is about.
    const auto reportMissing = [&] {
      std::ostringstream where;
      where << "  profile #" << i << ", " << stretch.profile->sink << " from "
            << since(stretch.begin) << " s, played from " << since(*played)
            << " s: no call in the output read from " << since(readAt(arrivals, 2 * missing->from))
            << " s to " << since(readAt(arrivals, 2 * missing->to - 1)) << " s (tone at most "
            << missing->loudest << " dBFS)\n";
      if (missing->to - missing->from > kLongestBreak) {
        report << where.str();
      } else {
        std::printf("a break in the call:%s", where.str().c_str() + 1);
      }
      missing.reset();
    };
    for (size_t at = from; at + kWindow <= to; at += kWindow) {
      if (heard(at)) {
        if (missing) reportMissing();
        continue;
      }
      if (!missing) missing = Missing{at, at, -200};
      missing->to = at + kWindow;
      missing->loudest = std::max(missing->loudest, toneAt(at));
    }
    if (missing) reportMissing();
    // How soon the tool followed, for the record.
    size_t first = sizeAt(arrivals, *played) / 2;
    while (first + kWindow <= to && !heard(first)) first += kWindow;
    std::printf("#%zu %s from %.2f s: played from %.2f s, heard %.2f s later\n", i,
                stretch.profile->sink, since(stretch.begin), since(*played),
                first + kWindow <= to ? since(readAt(arrivals, 2 * first)) - since(*played) : -1.0);
  }
};

TEST_P(ProfileSwitch, SystemAudioHearsACallThatFollowsTheDefaultSink) {
  switchProfilesDuringACall({});
}

// Mixed mode: the microphone switches too, to the headset's and back. It hears silence, so the
// output is the system sound (which passes at gain 1) alone.
TEST_P(ProfileSwitch, MixedModeHearsACallThatFollowsTheDefaultSink) {
  switchProfilesDuringACall({{"PAVREL_CAPTURE_MODE", "mixed"}});
}

// A headset that goes to its headset profile and back again and again during a call. Each time
// the call moves from the stereo speakers to a new mono sink. PipeWire 0.3.65, now and then, puts
// a player that moves to a sink of fewer channels into an error state for good, when another
// client's stream is linked to it and keeps it running: the call then falls silent for the user,
// not only in the recording. The tool's monitors must only listen in, and the call must play to
// the end. (With monitors that kept the player running, it fell silent in 7 runs of 8 on
// PipeWire.)
TEST_P(ProfileSwitch, ACallPlaysOnThroughManySwitchesToAMonoHeadset) {
  constexpr int kSwitches = 10;
  // Long enough on the speakers for the tool to monitor the call there again.
  constexpr auto kOnHeadset = milliseconds(300);
  constexpr auto kOnSpeakers = milliseconds(800);
  auto tool = server().startTool();
  ASSERT_TRUE(tool->waitForLine("PAVREL_READY", kStartLimit)) << tool->errorText();
  auto call = server().play("", sine(kTone, kRate, 60.0, kAmplitude), kRate);
  ASSERT_FALSE(waitForSound(*tool, 0, kRate, 0.5, milliseconds(5000)).empty())
      << "the call was never heard\n"
      << tool->errorText();
  for (int i = 0; i < kSwitches; ++i) {
    // A new sink each time, as the Bluetooth stack creates it.
    const auto modules = load(kMonoHeadset);
    ASSERT_TRUE(server().pactl({"set-default-sink", kMonoHeadset.sink}).succeeded());
    std::this_thread::sleep_for(kOnHeadset);
    ASSERT_TRUE(server().pactl({"set-default-sink", kSpeakers.sink}).succeeded());
    std::this_thread::sleep_for(kOnSpeakers);
    unload(modules);
  }
  // Back on the speakers: what they play, and what the tool hears, a second and more later.
  const size_t from = tool->output().size();
  const auto reference = startReference(kSpeakers);
  std::this_thread::sleep_for(milliseconds(2000));
  const auto lastSecond = [&](const Samples& out) {
    return out.size() < kRate
               ? -200.0
               : toneDbfs(SampleView(out).last(kRate), kTone, kRate, kMixMaxCorrection);
  };
  const double played = lastSecond(outputSamples(*reference, 0));
  const double heard = lastSecond(outputSamples(*tool, from));
  // The server's own mixing to and from the speakers' two channels may make it louder there.
  EXPECT_GT(played, level() - 6)
      << "the call fell silent on the server itself after the switches; sink inputs:\n"
      << server().pactl({"list", "short", "sink-inputs"}).out << server().logTails(20);
  EXPECT_NEAR(heard, level(), 2.0) << tool->errorText();
}

PAVREL_ON_EVERY_SOUND_SERVER(ProfileSwitch);

}  // namespace
}  // namespace pavrel::e2e
