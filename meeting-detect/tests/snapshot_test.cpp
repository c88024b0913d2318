/*
 * Checks the interval parsing and the snapshot's content with fixed clocks and the fake model, so
 * no real time or sound server is involved. The fake's log also serves as a timeline, which lets
 * the order of the queries be checked along with the JSON.
 */
#include "snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio_process_probe.h"
#include "fake_audio_object_model.h"

namespace pavrel::meeting_detect {
namespace {

TEST(IntervalSeconds, ParsesMillisecondsWithinItsBounds) {
  struct Case {
    std::optional<std::string> text;
    double seconds;
  };
  // The rows cover the fallback, both bounds and the accepted number forms: "100" is 0.1 s and is
  // raised to 0.5, "0x3E8" is 1000 ms, and "inf" is lowered to 3600. Spaces or a unit around the
  // number make the whole text invalid, giving 3.0.
  const Case cases[] = {
      {std::nullopt, 3.0}, {"100", 0.5},    {"500", 0.5},   {"750", 0.75},   {"1e4", 10.0},
      {"abc", 3.0},        {"1000ms", 3.0}, {"", 3.0},      {" 1000", 3.0},  {"1000 ", 3.0},
      {"-5", 0.5},         {"nan", 0.5},    {"0x3E8", 1.0}, {"inf", 3600.0}, {"1e300", 3600.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(intervalSeconds(c.text), c.seconds) << c.text.value_or("unset");
  }
}

// Three processes cover the cases: 10 uses input and has a pid and a bundle, 11 uses output but
// has neither, and 12 is idle and must not appear.
TEST(Snapshot, ListsProcessesUsingAudioThenTheTimeThenTheDefaultInput) {
  FakeAudioObjectModel model;
  model.list = {10, 11, 12};
  auto set = [&](audio::AudioObjectID object, uint32_t selector, uint32_t value) {
    model.values[{object, selector}] = value;
  };
  set(10, audio::kAudioProcessPropertyIsRunningInput, 1);
  set(10, audio::kAudioProcessPropertyIsRunningOutput, 0);
  set(10, audio::kAudioProcessPropertyPID, 4242);
  model.bundles[10] = "us.zoom.xos";
  set(11, audio::kAudioProcessPropertyIsRunningInput, 0);
  set(11, audio::kAudioProcessPropertyIsRunningOutput, 1);
  model.bundles[11] = "";  // and no pid
  set(12, audio::kAudioProcessPropertyIsRunningInput, 0);
  set(12, audio::kAudioProcessPropertyIsRunningOutput, 0);
  set(audio::kAudioObjectSystemObject, audio::kAudioHardwarePropertyDefaultInputDevice, 90);
  set(90, audio::kAudioDevicePropertyDeviceIsRunningSomewhere, 1);

  const auto snapshot = takeSnapshot(model, [&] {
    // The clock logs itself among the model's queries, so its place in the order can be checked
    // below.
    model.calls.push_back("clock");
    return 1700000000.1239;
  });

  // The time 1700000000.1239 s becomes 1700000000123 ms: the remaining 0.9 ms is cut off, not
  // rounded up.
  EXPECT_EQ(snapshot, nlohmann::json::parse(R"({
      "t": 1700000000123, "defaultInputRunning": true,
      "audio": [{"input": true, "output": false, "pid": 4242, "bundle": "us.zoom.xos"},
                {"input": false, "output": true}]})"));
  // JSON equality treats 1.0 and 1 as equal, so the comparison above would not notice a
  // floating-point "t".
  EXPECT_TRUE(snapshot["t"].is_number_integer());
  // Both flags of every process, pid and bundle only for those using audio, the clock after
  // the processes and before the default input.
  EXPECT_EQ(model.calls,
            (std::vector<std::string>{"size prs# 1", "prs# 1", "piri 10", "piro 10", "ppid 10",
                                      "pbid 10", "piri 11", "piro 11", "ppid 11", "pbid 11",
                                      "piri 12", "piro 12", "clock", "dIn  1", "gone 90"}));
}

TEST(Snapshot, WithNoProcessesIsACompactLineWithAnEmptyList) {
  FakeAudioObjectModel model;
  // The default input query fails as well, because the fake's value table is empty; that gives
  // false.
  model.listSizeStatus = -6;  // no sound server
  const auto snapshot = takeSnapshot(model, [] { return 1.5; });
  const std::string text = snapshot.dump();
  EXPECT_EQ(snapshot,
            nlohmann::json::parse(R"({"t":1500,"defaultInputRunning":false,"audio":[]})"));
  // No key or value here contains a space, so any space found would come from formatting.
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
}

}  // namespace
}  // namespace pavrel::meeting_detect
