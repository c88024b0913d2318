// Measures the recording overlay as the host sees it, on a private Xvfb display: the time from
// writing the first state line to reading its "bounds" line (with the program already up, and
// with the line written right at start-up), and the resident memory after 1000 state lines.
// Run by bench/recording-overlay; not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "overlay_harness.h"

namespace {

using namespace pavrel::e2e;
using Clock = std::chrono::steady_clock;

std::string stateLine(long elapsedMs) {
  return R"({"command":"state","status":"recording","form":"expanded","elapsedMs":)" +
         std::to_string(elapsedMs) + "}";
}

// Milliseconds from writing the first state line to its bounds line; negative on failure.
double firstBoundsMs(const std::string& display, bool waitForStartUp) {
  ChildProcess overlay(PAVREL_RECORDING_OVERLAY_BIN, display);
  if (waitForStartUp) std::this_thread::sleep_for(1s);
  const auto start = Clock::now();
  overlay.send(stateLine(0));
  if (!overlay.readLine(10s)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %6.1f ms   max %6.1f ms   (%zu runs)\n", what, ms[ms.size() / 2],
              ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  XvfbServer xvfb(1280, 800);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  std::vector<double> warm;
  std::vector<double> cold;
  for (int i = 0; i < runs; ++i) {
    warm.push_back(firstBoundsMs(xvfb.display(), true));
    cold.push_back(firstBoundsMs(xvfb.display(), false));
  }
  if (std::min(*std::min_element(warm.begin(), warm.end()),
               *std::min_element(cold.begin(), cold.end())) < 0) {
    std::fprintf(stderr, "no bounds line\n");
    return 1;
  }
  report("first state -> bounds, program running", warm);
  report("first state -> bounds, written at start", cold);

  ChildProcess overlay(PAVREL_RECORDING_OVERLAY_BIN, xvfb.display());
  for (long i = 0; i < 1000; ++i) {
    overlay.send(stateLine(i * 1000));
    if (!overlay.readLine(10s)) {
      std::fprintf(stderr, "no bounds line for state %ld\n", i);
      return 1;
    }
  }
  std::this_thread::sleep_for(500ms);  // let the last redraws land
  auto mb = [&](const char* file, const char* key) {
    return static_cast<double>(overlay.memoryKb(file, key)) / 1024.0;
  };
  // RSS counts every touched page of the shared libraries (GTK, glib, cairo, ...) in full;
  // PSS shares them out among the processes using them; anonymous is the program's own.
  std::printf(
      "after 1000 state lines: resident %.1f MB (proportional %.1f MB, anonymous %.1f MB)\n",
      mb("status", "VmRSS"), mb("smaps_rollup", "Pss"), mb("status", "RssAnon"));
  return 0;
}
