// Echo-cancellation quality on offline echo paths: for each room, delay and clock drift, the
// same seeded far and near signals go through (a) speexdsp as the canceller had it before the
// delay stage (PAVREL_AEC_DELAY=0), (b) the canceller as it is (auto) and (c) WebRTC audio
// processing 0.3, and the table says how much echo each removed, how soon, how much of the
// near voice it kept in double talk and what it cost. Not a test: bench/echo-quality runs it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "echo_quality_processors.h"
#include "echo_quality_signals.h"

namespace pavrel::bench {
namespace {

constexpr int kRate = 16000;
constexpr double kEchoGain = 1.0;        // the echo as loud as the far signal
constexpr double kVoiceGain = 0.7;       // the near talker 3 dB below it
constexpr double kReverberantDb = -3.0;  // the room's tail 3 dB below the direct path
constexpr double kMicNoise = 3e-4;       // -70 dBFS

using Range = std::pair<double, double>;  // seconds

struct Scenario {
  std::string name;
  int delayMs;
  double rt60;
  double ppm;
  double seconds;
  std::vector<Range> doubleTalk;
  std::vector<std::vector<Range>> erleParts;  // one figure per entry (per minute for drift)
  Range convergence;                          // where to look for it
};

struct Rendered {
  Pcm far, near;
  std::vector<double> echo, voice;  // the near signal's parts, in PCM units
  double firstFarSpeech = 0;
};

Rendered render(const Scenario& s) {
  Signal far = speechLike(11, kRate, s.seconds, 120);
  Signal voice = speechLike(23, kRate, s.seconds, 210);
  Signal voiceOn(voice.size(), 0.0f);
  for (const auto& [from, to] : s.doubleTalk) voiceOn = mix(voiceOn, gated(voice, kRate, from, to));
  for (float& v : voiceOn) v = static_cast<float>(v * kVoiceGain);
  const Signal room = roomResponse(5, kRate, s.rt60, kReverberantDb);
  double roomEnergy = 0;
  for (float h : room) roomEnergy += static_cast<double>(h) * h;
  const Signal echo = echoOf(far, room, static_cast<int64_t>(s.delayMs) * kRate / 1000, s.ppm,
                             kEchoGain / std::sqrt(roomEnergy));
  Rendered r;
  r.far = toPcm(far);
  r.near = toPcm(mix(mix(echo, voiceOn), noise(31, far.size(), kMicNoise)));
  for (float e : echo) r.echo.push_back(e * 32767.0);
  for (float v : voiceOn) r.voice.push_back(v * 32767.0);
  const auto first = std::find_if(far.begin(), far.end(), [](float v) { return v != 0; });
  r.firstFarSpeech = static_cast<double>(first - far.begin()) / kRate;
  return r;
}

size_t at(double seconds) {
  return static_cast<size_t>(seconds * kRate);
}

double energy(const Pcm& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < std::min(to, x.size()); ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

double erle(const Rendered& r, const Pcm& out, const std::vector<Range>& parts) {
  double in = 0, left = 0;
  for (const auto& [from, to] : parts) {
    in += energy(r.near, at(from), at(to));
    left += energy(out, at(from), at(to));
  }
  return 10 * std::log10(in / std::max(left, 1.0));
}

// Seconds from the first far speech until the ERLE over the past second (counting only
// stretches where the echo stands 35 dB above the microphone's noise) first reaches
// min(20 dB, final ERLE - 6 dB); nothing when the final ERLE is below 10 dB. Whether it then
// holds is what the final ERLE says.
std::optional<double> convergence(const Rendered& r, const Pcm& out, Range range, double final) {
  if (final < 10) return std::nullopt;
  const double needed = std::min(20.0, final - 6);
  const double loudEnough = std::pow(kMicNoise * 32767.0, 2) * kRate * std::pow(10.0, 3.5);
  for (double t = r.firstFarSpeech; t + 1 <= range.second; t += 0.1) {
    const double in = energy(r.near, at(t), at(t + 1));
    if (in < loudEnough) continue;
    if (10 * std::log10(in / std::max(energy(out, at(t), at(t + 1)), 1.0)) >= needed) {
      return t + 1 - r.firstFarSpeech;
    }
  }
  return std::nullopt;
}

// How much of the near voice comes out, by least squares at the processor's own latency
// (speexdsp's preprocessor hands a frame out one frame late; WebRTC has its own): 0 dB is all
// of it, and what is not the voice (residual echo, distortion) does not count.
double voiceKept(const Rendered& r, const Pcm& out, const std::vector<Range>& parts) {
  double best = -1e300, own = 0;
  for (size_t lag = 0; lag <= 400; ++lag) {
    double cross = 0;
    own = 0;
    for (const auto& [from, to] : parts) {
      for (size_t i = at(from); i < std::min(at(to), out.size() - lag); ++i) {
        cross += out[i + lag] * r.voice[i];
        own += r.voice[i] * r.voice[i];
      }
    }
    best = std::max(best, cross);
  }
  return 20 * std::log10(std::max(best, 1e-9) / own);
}

struct Figures {
  std::vector<double> erle;
  std::optional<double> convergence;
  double voice = 0;
  double cpuMsPerSecond = 0;
};

Figures measure(const Scenario& s, const Rendered& r, const Processed& p) {
  Figures f;
  for (const auto& parts : s.erleParts) f.erle.push_back(erle(r, p.out, parts));
  f.convergence = convergence(r, p.out, s.convergence, f.erle.front());
  f.voice = voiceKept(r, p.out, s.doubleTalk);
  f.cpuMsPerSecond = p.cpuSeconds * 1000 / s.seconds;
  return f;
}

Scenario shortScenario(int delayMs, double rt60) {
  char name[64];
  std::snprintf(name, sizeof name, "%d ms, RT60 %.0f ms", delayMs, rt60 * 1000);
  return {name, delayMs, rt60, 0, 30, {{20, 26}}, {{{10, 20}}}, {0, 20}};
}

// Five minutes with double talk for 6 s in each; ERLE per minute over the far-only parts.
Scenario driftScenario(int delayMs, double ppm) {
  char name[64];
  std::snprintf(name, sizeof name, "%d ms, RT60 300 ms, %+.0f ppm", delayMs, ppm);
  Scenario s{name, delayMs, 0.3, ppm, 300, {}, {}, {0, 20}};
  for (int m = 0; m < 5; ++m) {
    const double base = 60.0 * m;
    s.doubleTalk.push_back({base + 50, base + 56});
    s.erleParts.push_back({{base + (m == 0 ? 10 : 0), base + 50}, {base + 56, base + 60}});
  }
  return s;
}

std::string cell(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

std::string cell(const std::optional<double>& v) {
  return v ? cell(*v) + " s" : "—";
}

}  // namespace
}  // namespace pavrel::bench

int main() {
  using namespace pavrel::bench;
  std::vector<Scenario> scenarios;
  for (int delay : {10, 50, 100, 200, 300, 400, 500})
    scenarios.push_back(shortScenario(delay, 0.3));
  for (int delay : {50, 200, 500}) scenarios.push_back(shortScenario(delay, 0.6));
  scenarios.push_back(driftScenario(100, 100));
  scenarios.push_back(driftScenario(100, -100));

  const bool webrtc = haveWebRtc();
  std::printf(
      "(a) speexdsp alone (PAVREL_AEC_DELAY=0)  (b) with the delay stage (auto)  (c) %s\n\n",
      webrtc ? "WebRTC audio processing 0.3, extended filter + delay-agnostic"
             : "WebRTC: not built (no webrtc-audio-processing)");
  // The near voice with no far signal at all: what each keeps of it when there is no echo.
  {
    const Scenario alone = shortScenario(10, 0.3);
    Rendered r = render(alone);
    std::fill(r.far.begin(), r.far.end(), int16_t{0});
    const Signal hiss = noise(31, r.voice.size(), kMicNoise);
    for (size_t i = 0; i < r.near.size(); ++i) {
      r.near[i] = static_cast<int16_t>(std::lround(r.voice[i] + hiss[i] * 32767.0));
    }
    std::vector<Processed> runs = {runEchoCanceller(r.far, r.near, kRate, "0"),
                                   runEchoCanceller(r.far, r.near, kRate, "auto")};
    if (webrtc) runs.push_back(runWebRtc(r.far, r.near, kRate));
    std::string cells;
    for (const Processed& p : runs) {
      cells += (cells.empty() ? "" : " / ") + cell(voiceKept(r, p.out, alone.doubleTalk));
    }
    std::printf("Near voice kept with no far signal at all, a / b / c: %s dB\n\n", cells.c_str());
  }
  std::printf(
      "| echo path | ERLE a / b / c (dB) | convergence a / b / c | near voice kept in double talk "
      "a / b / c (dB) | CPU per s of audio a / b / c (ms) |\n");
  std::printf("|---|---|---|---|---|\n");
  std::vector<std::pair<std::string, std::vector<Figures>>> drift;
  for (const Scenario& s : scenarios) {
    const Rendered r = render(s);
    std::vector<Figures> figures;
    figures.push_back(measure(s, r, runEchoCanceller(r.far, r.near, kRate, "0")));
    figures.push_back(measure(s, r, runEchoCanceller(r.far, r.near, kRate, "auto")));
    if (webrtc) figures.push_back(measure(s, r, runWebRtc(r.far, r.near, kRate)));
    std::string erleCells, convergenceCells, voiceCells, cpuCells;
    for (const Figures& f : figures) {
      const char* sep = erleCells.empty() ? "" : " / ";
      double worst = *std::min_element(f.erle.begin(), f.erle.end());
      erleCells += sep + cell(worst);
      convergenceCells += sep + cell(f.convergence);
      voiceCells += sep + cell(f.voice);
      cpuCells += sep + cell(f.cpuMsPerSecond);
    }
    std::printf("| %s%s | %s | %s | %s | %s |\n", s.name.c_str(),
                s.erleParts.size() > 1 ? " (worst minute)" : "", erleCells.c_str(),
                convergenceCells.c_str(), voiceCells.c_str(), cpuCells.c_str());
    std::fflush(stdout);
    if (s.erleParts.size() > 1) drift.emplace_back(s.name, figures);
  }
  std::printf(
      "\nERLE per minute with clock drift (dB), a / b / c:\n\n| echo path | 1 | 2 | 3 | 4 | 5 "
      "|\n|---|---|---|---|---|---|\n");
  for (const auto& [name, figures] : drift) {
    std::printf("| %s |", name.c_str());
    for (size_t m = 0; m < figures.front().erle.size(); ++m) {
      std::string text;
      for (const Figures& f : figures) text += (text.empty() ? "" : " / ") + cell(f.erle[m]);
      std::printf(" %s |", text.c_str());
    }
    std::printf("\n");
  }
  return 0;
}
