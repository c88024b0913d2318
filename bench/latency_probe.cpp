// Capture latency of PavrelSystemAudio in system mode next to parec: plays clicks into a sink
// and times how long each takes to reach the standard output of both. The two capture the
// same clicks side by side, so every click is timed on both under the same conditions. Run it
// through bench/latency, which sets up a private sound server.
//
//   pavrel_latency_probe --tool PATH [--sink NAME] [--clicks N] [--parec-latency-msec MS]

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "running_program.h"
#include "signal_analysis.h"

namespace {

using pavrel::e2e::Clock;
using pavrel::e2e::RunningProgram;
using std::chrono::duration;
using std::chrono::milliseconds;

constexpr int kPlayRate = 48000;  // the sink's own rate: no resampling on the way in
constexpr int kCaptureRate = 16000;
constexpr int kBlockFrames = kPlayRate / 200;   // 5 ms
constexpr int kClickFrames = kPlayRate / 1000;  // 1 ms
constexpr int16_t kThreshold = 3277;            // 10% of full scale; the sink is silent otherwise

struct Settings {
  std::string tool;
  std::string sink = "speakers";
  int clicks = 20;
  int parecLatencyMs = 10;
};

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--tool") {
      settings.tool = value;
    } else if (name == "--sink") {
      settings.sink = value;
    } else if (name == "--clicks") {
      settings.clicks = std::atoi(value.c_str());
    } else if (name == "--parec-latency-msec") {
      settings.parecLatencyMs = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
  if (settings.tool.empty() || settings.clicks < 1) {
    std::fprintf(stderr,
                 "usage: %s --tool PATH [--sink NAME] [--clicks N] [--parec-latency-msec MS]\n",
                 argv[0]);
    std::exit(2);
  }
  return settings;
}

// When each click reached its first sample on one program's stdout, from the output and the
// times its reads returned: a click starts where a sample crosses the threshold after at least
// 100 ms below it.
std::vector<Clock::time_point> clickArrivals(const RunningProgram& program) {
  const auto samples = pavrel::e2e::samplesFromBytes(program.output());
  const auto arrivals = program.outputArrivals();
  std::vector<Clock::time_point> result;
  size_t quiet = 0;
  size_t arrival = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(static_cast<int>(samples[i])) < kThreshold) {
      ++quiet;
      continue;
    }
    if (quiet >= kCaptureRate / 10) {
      while (arrival < arrivals.size() && arrivals[arrival].size < 2 * i + 2) ++arrival;
      if (arrival < arrivals.size()) result.push_back(arrivals[arrival].time);
    }
    quiet = 0;
  }
  return result;
}

// Latency of each click in ms: the first arrival within the click's own window (it ends
// where the next click may begin); missed clicks are left out.
std::vector<double> latencies(const std::vector<Clock::time_point>& clicks,
                              const std::vector<Clock::time_point>& arrivals, milliseconds window) {
  std::vector<double> result;
  for (const auto click : clicks) {
    const auto found = std::find_if(arrivals.begin(), arrivals.end(),
                                    [&](Clock::time_point t) { return t >= click; });
    if (found != arrivals.end() && *found - click < window) {
      result.push_back(duration<double, std::milli>(*found - click).count());
    }
  }
  return result;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

void report(const char* name, const std::vector<double>& values, int clicks) {
  if (values.empty()) {
    std::printf("  %-44s no click detected (0/%d)\n", name, clicks);
    return;
  }
  std::printf("  %-44s median %6.1f ms   p90 %6.1f ms   min %6.1f   max %6.1f   (%zu/%d clicks)\n",
              name, percentile(values, 0.5), percentile(values, 0.9),
              *std::min_element(values.begin(), values.end()),
              *std::max_element(values.begin(), values.end()), values.size(), clicks);
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  const std::string rate = std::to_string(kCaptureRate);

  RunningProgram tool(
      {{settings.tool},
       {{"PAVREL_CAPTURE_MODE", std::nullopt}, {"PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", rate}},
       "/dev/null"});
  RunningProgram parec({{"parec", "--raw", "--format=s16le", "--rate=" + rate, "--channels=1",
                         "--latency-msec=" + std::to_string(settings.parecLatencyMs),
                         "--device=" + settings.sink + ".monitor"},
                        {},
                        "/dev/null"});
  if (!tool.waitForLine("PAVREL_READY", milliseconds(15000))) {
    std::fprintf(stderr, "the capture tool did not get ready:\n%s", tool.errorText().c_str());
    return 1;
  }
  if (!parec.waitForOutputSize(2 * kCaptureRate / 10, milliseconds(15000))) {
    std::fprintf(stderr, "parec delivers nothing:\n%s", parec.errorText().c_str());
    return 1;
  }

  // A playback stream that holds only 10 ms, so that a click written now plays soon and its
  // play time is known from the stream's own latency figure.
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kPlayRate, 2};
  const uint32_t frameBytes = 4;
  const pa_buffer_attr attr{static_cast<uint32_t>(-1), kPlayRate / 100 * frameBytes,
                            static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                            static_cast<uint32_t>(-1)};
  int error = 0;
  pa_simple* player = pa_simple_new(nullptr, "pavrel-latency-probe", PA_STREAM_PLAYBACK,
                                    settings.sink.c_str(), "clicks", &spec, nullptr, &attr, &error);
  if (player == nullptr) {
    std::fprintf(stderr, "cannot play into %s: %s\n", settings.sink.c_str(), pa_strerror(error));
    return 1;
  }

  std::vector<int16_t> silence(2 * kBlockFrames, 0);
  std::vector<int16_t> click = silence;
  std::fill(click.begin(), click.begin() + 2 * kClickFrames, static_cast<int16_t>(26000));
  // Irregular spacing, so that the clicks do not lock to the capture cycles.
  std::mt19937 random(1);
  std::uniform_int_distribution<int> gapMs(250, 400);
  const milliseconds window(250);
  std::vector<Clock::time_point> clicks;
  auto nextClick = Clock::now() + milliseconds(500);
  auto end = Clock::time_point::max();
  while (Clock::now() < end) {
    const bool isClick =
        clicks.size() < static_cast<size_t>(settings.clicks) && Clock::now() >= nextClick;
    const auto& block = isClick ? click : silence;
    if (pa_simple_write(player, block.data(), block.size() * sizeof(int16_t), &error) < 0) {
      std::fprintf(stderr, "write failed: %s\n", pa_strerror(error));
      return 1;
    }
    if (isClick) {
      // Handed to the server now, behind at most the 10 ms the stream holds. The stream's
      // latency figure is no better a clock here: a null sink counts a block as playing until
      // its end, while its monitor gets the block when it starts.
      clicks.push_back(Clock::now());
      nextClick = Clock::now() + milliseconds(gapMs(random));
      if (clicks.size() == static_cast<size_t>(settings.clicks)) end = Clock::now() + window * 2;
    }
  }
  pa_simple_free(player);
  tool.sendSignal(SIGTERM);
  parec.sendSignal(SIGTERM);
  tool.waitForExit(milliseconds(3000));
  parec.waitForExit(milliseconds(3000));
  tool.waitForEndOfStreams(milliseconds(3000));
  parec.waitForEndOfStreams(milliseconds(3000));

  const auto ours = latencies(clicks, clickArrivals(tool), window);
  const auto theirs = latencies(clicks, clickArrivals(parec), window);
  std::printf(
      "Click played into %s until its first sample on stdout (s16le mono %d Hz), "
      "%d clicks captured by both side by side:\n",
      settings.sink.c_str(), kCaptureRate, settings.clicks);
  report("PavrelSystemAudio (system mode)", ours, settings.clicks);
  const std::string parecName = "parec --latency-msec=" + std::to_string(settings.parecLatencyMs) +
                                " (" + settings.sink + ".monitor)";
  report(parecName.c_str(), theirs, settings.clicks);
  if (ours.empty()) return 1;
  const double median = percentile(ours, 0.5);
  std::printf("target for PavrelSystemAudio: median <= 50 ms: %s\n",
              median <= 50 ? "met" : "MISSED");
  return 0;
}
