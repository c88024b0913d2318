// How the capture tool keeps a drifting microphone over many minutes: for each ppm, a private
// sound server (PulseAudio unless told), a microphone on a clock that far from the steady clock,
// and the tool in mixed and in microphone mode side by side while bursts sound on the speakers and
// the microphone at the same instants (see drift_run.h). Prints a table: the microphone's offset
// against the system sound in the mixed output, and how far each side's output time ran from
// wall time. Run by bench/mic-drift; not a test.
//
//   mic_drift_bench [--server pulseaudio|pipewire] [--minutes M] [--period SECONDS] [--details]
//                   [PPM...]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drift_run.h"

namespace {

using namespace pavrel::e2e;

// Command-line text becomes one Settings value, which main turns into a burst count shared by all
// runs. Each ppm is then measured in turn against a sound server started for it, and its result is
// kept until all runs have succeeded, so a failing run ends the program before any table is
// printed. Progress, errors and details go to standard error, which leaves standard output to the
// table.
struct Settings {
  ServerKind server = ServerKind::PulseAudio;
  double minutes = 10;
  double period = 10;
  bool details = false;
  // Run in the order given, and a repeated value is measured again; parse never returns this list
  // empty.
  std::vector<double> ppms;
};

// Being noreturn lets number and parse call this on bad input without a value to return. Status 2
// marks a bad command line, while a failed run ends with 1.
[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--server pulseaudio|pipewire] [--minutes M] [--period SECONDS] "
               "[--details] [PPM...]\n",
               program);
  std::exit(2);
}

double number(const char* text, const char* program) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // The whole argument must be a finite number: "" stops at its start, "10s" leaves text behind,
  // and "nan" or "1e999" is not finite. A leading minus is accepted, so -300 works as a ppm.
  if (end == text || *end != '\0' || !std::isfinite(value)) usage(program);
  return value;
}

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last fails this kind of check and falls through to
    // the final branch, where number rejects its name and prints the usage.
    if (arg == "--server" && i + 1 < argc) {
      const std::string name = argv[++i];
      if (name != "pulseaudio" && name != "pipewire") usage(argv[0]);
      settings.server = name == "pipewire" ? ServerKind::PipeWire : ServerKind::PulseAudio;
    } else if (arg == "--minutes" && i + 1 < argc) {
      settings.minutes = number(argv[++i], argv[0]);
    } else if (arg == "--period" && i + 1 < argc) {
      settings.period = number(argv[++i], argv[0]);
    } else if (arg == "--details") {
      settings.details = true;
    } else {
      settings.ppms.push_back(number(argv[i], argv[0]));
    }
  }
  if (settings.ppms.empty()) settings.ppms = {-300, 0, 300};
  // A period no longer than the whole run guarantees at least two bursts, so there is an interval
  // to measure drift over.
  if (settings.minutes <= 0 || settings.period < 1 || settings.period > settings.minutes * 60) {
    usage(argv[0]);
  }
  return settings;
}

// Two seven-wide numbers and the separator make 17 characters, as in "   -3.2 /   +12.5", which
// fills the table's %-17s timeline columns.
std::string endAndWorst(const TimingSummary& summary) {
  char text[48];
  std::snprintf(text, sizeof text, "%+7.1f / %+7.1f", summary.last, summary.worst);
  return text;
}

// Prints one line for either mode. A cell stays "-" when the mode has no such value or no burst
// was found to compute it from.
void printRow(const char* mode, double ppm, double minutes, const std::vector<BurstTiming>& timings,
              const DriftRunResult& result, bool mixed) {
  const std::vector<BurstTiming>& reference = result.reference;
  const TimingSummary offset = summarize(timings, &BurstTiming::offsetMs);
  const TimingSummary system = summarize(timings, &BurstTiming::systemErrorMs);
  const TimingSummary microphone = summarize(timings, &BurstTiming::microphoneErrorMs);
  char offsets[64] = "-";
  char range[16] = "-";
  char slope[16] = "-";
  if (mixed && offset.count > 0) {
    std::snprintf(offsets, sizeof offsets, "%+7.1f -> %+7.1f", offset.first, offset.last);
    std::snprintf(range, sizeof range, "%6.1f", offset.range);
    std::snprintf(slope, sizeof slope, "%+7.2f", offset.slopePerMinute);
  }
  const TimingSummary heard = summarize(reference, &BurstTiming::microphoneErrorMs);
  char drift[16] = "-";
  if (heard.count > 0) std::snprintf(drift, sizeof drift, "%+7.1f", heard.last);
  // A mixed burst counts as found when it yields an offset; in microphone mode the microphone's
  // own timing is enough.
  const size_t found = mixed ? offset.count : microphone.count;
  char speakers[16] = "-";
  char rangeAgainst[16] = "-";
  // Only the last entry is used, so the cell stays "-" if that one is empty, even when earlier
  // ones hold values.
  if (!result.speakersMs.empty() && result.speakersMs.back()) {
    std::snprintf(speakers, sizeof speakers, "%+7.1f", *result.speakersMs.back());
  }
  const TimingSummary against = summarize(againstTheSpeakers(result), &BurstTiming::offsetMs);
  if (mixed && against.count > 0)
    std::snprintf(rangeAgainst, sizeof rangeAgainst, "%6.1f", against.range);
  // The strings behind these c_str() calls live until the printf statement ends, so the pointers
  // stay valid while it prints.
  std::printf("%-10s %+6.0f %7.1f %5zu/%-3zu %-20s %6s %8s  %-17s  %-17s  %8s  %8s  %9s\n", mode,
              ppm, minutes, found, timings.size(), offsets, range, slope,
              mixed && system.count > 0 ? endAndWorst(system).c_str() : "-",
              microphone.count > 0 ? endAndWorst(microphone).c_str() : "-", drift,
              mixed ? speakers : "-", rangeAgainst);
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  // The extra one counts the burst at time zero: 10 minutes at 10 seconds give 60 intervals and 61
  // bursts.
  const int bursts = static_cast<int>(std::floor(settings.minutes * 60 / settings.period)) + 1;
  struct Row {
    double ppm;
    DriftRunResult result;
  };
  std::vector<Row> rows;
  for (const double ppm : settings.ppms) {
    std::fprintf(stderr, "microphone at %+g ppm: %g min, a burst every %g s...\n", ppm,
                 settings.minutes, settings.period);
    std::string error;
    auto server = PrivateSoundServer::start(settings.server, error);
    std::optional<DriftRunResult> result;
    // Without a server the result stays empty, so one check below covers both failures and error
    // holds the message of whichever step failed.
    if (server) result = runDrift(*server, {ppm, settings.period, bursts, {}}, error);
    if (!result) {
      std::fprintf(stderr, "microphone at %+g ppm: %s\n", ppm, error.c_str());
      return 1;
    }
    // Dropped samples are reported, but the run still gets its rows in the table.
    if (result->droppedSamples > 0) {
      std::fprintf(stderr, "microphone at %+g ppm: %ld samples dropped on the way in\n", ppm,
                   result->droppedSamples);
    }
    if (settings.details) {
      std::fprintf(stderr, "mixed:\n%s\nmixed, against the speakers:\n%s\nmicrophone:\n%s\n",
                   describe(result->mixed).c_str(), describe(againstTheSpeakers(*result)).c_str(),
                   describe(result->microphone).c_str());
    }
    // The result is moved from here, so whatever reads it must come before this line.
    rows.push_back({ppm, std::move(*result)});
  }
  // The span the bursts really cover, which can be shorter than asked: 10 minutes at 7 seconds
  // give 86 bursts over 85 intervals, printed as 9.9.
  const double minutes = (bursts - 1) * settings.period / 60;
  std::printf(
      "\nOffset: the microphone's burst less the system sound's in the mixed output. Timeline: "
      "output time less wall time since the first burst, at the end / at its worst. Parec: the "
      "microphone's own drift as parec recorded it, at the end (ms). Speakers: the null sink's "
      "own drift (its timer runs off the steady clock), as parec on its monitor heard it, at "
      "the end (ms); the system sound follows it, as it follows a sound card. Range vs "
      "speakers: the offset's range with the speakers' drift taken out, the tool's own "
      "(ms).\n\n");
  // These widths must match the format in printRow, or the headings drift away from their columns.
  std::printf("%-10s %6s %7s %9s %-20s %6s %8s  %-17s  %-17s  %8s  %8s  %9s\n", "mode", "ppm",
              "minutes", "found", "offset first -> last", "range", "ms/min", "system timeline ms",
              "mic timeline ms", "parec", "speakers", "range vs speakers");
  for (const auto& row : rows) {
    printRow("mixed", row.ppm, minutes, row.result.mixed, row.result, true);
    printRow("microphone", row.ppm, minutes, row.result.microphone, row.result, false);
  }
  return 0;
}
