/*
 * Checks the probe functions against a fake model that answers from tables and logs its queries.
 * Besides the returned values, the list and default-input tests check how many or which queries
 * were made, so a probe that goes on after a failed step is caught even when its answer happens to
 * be right. Those two tests build a new model for each row, which keeps the logs from running
 * together.
 */
#include "audio_process_probe.h"

#include <gtest/gtest.h>

#include "fake_audio_object_model.h"

namespace pavrel::meeting_detect {
namespace {

using audio::AudioObjectID;
using IDs = std::vector<AudioObjectID>;
using Calls = std::vector<std::string>;

constexpr uint32_t kPiri = audio::kAudioProcessPropertyIsRunningInput;
constexpr uint32_t kPpid = audio::kAudioProcessPropertyPID;
constexpr uint32_t kDefaultInput = audio::kAudioHardwarePropertyDefaultInputDevice;
constexpr uint32_t kGone = audio::kAudioDevicePropertyDeviceIsRunningSomewhere;

class ProbeTest : public ::testing::Test {
 protected:
  FakeAudioObjectModel model_;
};

TEST_F(ProbeTest, TheListIsSizedByTheSizeQueryAndEmptyOnAnyFailure) {
  struct Case {
    const char* name;
    audio::OSStatus sizeStatus;
    std::optional<uint32_t> size;
    audio::OSStatus dataStatus;
    IDs list;
    IDs expected;
    size_t queries;
  };
  // The last column counts queries: 1 when the size query already settles the answer, 2 when the
  // data query runs. In the 12-byte row the fake has only 8 bytes to copy, so the third entry
  // keeps its initial 0. In the 10-byte row the fake holds 12 bytes and copies as many as the
  // given capacity allows, which must therefore be 8.
  const Case cases[] = {
      {"size query fails", -1, std::nullopt, 0, {7, 8}, {}, 1},
      {"size 0", 0, 0, 0, {7, 8}, {}, 1},
      {"data query fails", 0, std::nullopt, -1, {7, 8}, {}, 2},
      {"12 bytes then 8 written", 0, 12, 0, {7, 8}, {7, 8, 0}, 2},
      {"10 bytes: two ids, nothing written past them", 0, 10, 0, {7, 8, 9}, {7, 8}, 2},
      {"whole list", 0, std::nullopt, 0, {7, 8, 9}, {7, 8, 9}, 2},
  };
  for (const Case& c : cases) {
    FakeAudioObjectModel model;
    model.listSizeStatus = c.sizeStatus;
    model.listSize = c.size;
    model.listDataStatus = c.dataStatus;
    model.list = c.list;
    EXPECT_EQ(processObjectList(model), c.expected) << c.name;
    EXPECT_EQ(model.calls.size(), c.queries) << c.name;
  }
}

TEST_F(ProbeTest, ProcessPropertiesMapFailuresToNeutralValues) {
  model_.values[{5, kPiri}] = 1;
  model_.values[{6, kPiri}] = 0;
  model_.values[{5, kPpid}] = 0;
  // The table holds unsigned values and the fake copies their four bytes, so this bit pattern
  // reads back as -42 in an int32_t.
  model_.values[{6, kPpid}] = static_cast<uint32_t>(-42);
  model_.bundles[5] = "";
  model_.bundles[6] = "us.zoom.xos";

  EXPECT_TRUE(boolProperty(model_, 5, kPiri));
  EXPECT_FALSE(boolProperty(model_, 6, kPiri));
  EXPECT_FALSE(boolProperty(model_, 7, kPiri));  // query fails
  EXPECT_EQ(pidProperty(model_, 5), 0);          // 0 is a pid, not a failure
  EXPECT_EQ(pidProperty(model_, 6), -42);
  EXPECT_EQ(pidProperty(model_, 7), std::nullopt);
  EXPECT_EQ(bundleProperty(model_, 5), std::nullopt);  // empty counts as absent
  EXPECT_EQ(bundleProperty(model_, 6), "us.zoom.xos");
  EXPECT_EQ(bundleProperty(model_, 7), std::nullopt);
}

TEST_F(ProbeTest, DefaultInputRunsOnlyWhenItsDeviceSaysSo) {
  struct Case {
    const char* name;
    std::optional<uint32_t> device;
    std::optional<uint32_t> running;
    bool expected;
    Calls calls;
  };
  // The expected calls are the selector's four characters, a space and the object: "dIn " ends in
  // a space itself, hence the two before the 1. The first two rows must stop after that query.
  const Case cases[] = {
      {"no default device query", std::nullopt, 1, false, {"dIn  1"}},
      {"no default device", 0, 1, false, {"dIn  1"}},
      {"device not running", 40, 0, false, {"dIn  1", "gone 40"}},
      {"running query fails", 40, std::nullopt, false, {"dIn  1", "gone 40"}},
      {"running", 40, 1, true, {"dIn  1", "gone 40"}},
  };
  for (const Case& c : cases) {
    FakeAudioObjectModel model;
    if (c.device) model.values[{audio::kAudioObjectSystemObject, kDefaultInput}] = *c.device;
    // Without a device the running flag is filed under object 0, so a probe that wrongly went on
    // to ask object 0 would get true and fail the row.
    if (c.running) model.values[{c.device.value_or(0), kGone}] = *c.running;
    EXPECT_EQ(defaultInputRunningSomewhere(model), c.expected) << c.name;
    EXPECT_EQ(model.calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace pavrel::meeting_detect
