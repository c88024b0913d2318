// The meeting detector's snapshot over any object model the input describes: processes with
// or without running input or output, a pid, a bundle of any bytes, odd list sizes and failing
// queries, any default input and any clock reading the system clock can give. The line must
// be one line of valid JSON that parses back to the same content, or, when a bundle is not
// UTF-8, nothing at all (the detector drops that snapshot).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "../meeting-detect/tests/fake_audio_object_model.h"
#include "fuzz_check.h"
#include "snapshot.h"

using namespace pavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  meeting_detect::FakeAudioObjectModel model;
  const auto processes = input.ConsumeIntegralInRange<uint32_t>(0, 12);
  bool allUtf8 = true;
  for (uint32_t i = 0; i < processes; ++i) {
    const auto object = input.ConsumeIntegralInRange<audio::AudioObjectID>(0, 20);
    model.list.push_back(object);
    for (const uint32_t selector :
         {audio::kAudioProcessPropertyIsRunningInput, audio::kAudioProcessPropertyIsRunningOutput,
          audio::kAudioProcessPropertyPID}) {
      if (input.ConsumeBool()) model.values[{object, selector}] = input.ConsumeIntegral<uint32_t>();
    }
    if (input.ConsumeBool()) {
      const std::string bundle = input.ConsumeRandomLengthString(40);
      try {
        (void)nlohmann::json(bundle).dump();
      } catch (const nlohmann::json::type_error&) {
        allUtf8 = false;
      }
      model.bundles[object] = bundle;
    }
  }
  // A size query that disagrees with the list, or fails, and a failing data query.
  if (input.ConsumeBool()) model.listSize = input.ConsumeIntegralInRange<uint32_t>(0, 64);
  if (input.ConsumeBool()) model.listSizeStatus = input.ConsumeIntegral<audio::OSStatus>();
  if (input.ConsumeBool()) model.listDataStatus = input.ConsumeIntegral<audio::OSStatus>();
  if (input.ConsumeBool()) {
    const auto device = input.ConsumeIntegralInRange<audio::AudioObjectID>(0, 30);
    model.values[{audio::kAudioObjectSystemObject,
                  audio::kAudioHardwarePropertyDefaultInputDevice}] = device;
    model.values[{device, audio::kAudioDevicePropertyDeviceIsRunningSomewhere}] =
        input.ConsumeIntegral<uint32_t>();
  }
  // The system clock counts int64 nanoseconds; its reading in seconds can be nothing else.
  const double now = static_cast<double>(input.ConsumeIntegral<int64_t>()) / 1e9;

  const nlohmann::json snapshot = meeting_detect::takeSnapshot(model, [&] { return now; });
  std::string line;
  try {
    line = snapshot.dump();
  } catch (const nlohmann::json::type_error&) {
    FUZZ_CHECK(!allUtf8);
    return 0;
  }
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  const nlohmann::json back = nlohmann::json::parse(line, nullptr, false);
  FUZZ_CHECK(!back.is_discarded());
  FUZZ_CHECK(back == snapshot);
  FUZZ_CHECK(back.at("t") == meeting_detect::epochMilliseconds(now));
  // The size query fixes the list's length; entries the data query left out are unknown.
  FUZZ_CHECK(back.at("audio").size() <=
             std::max<size_t>(model.list.size(), model.listSize.value_or(0) / 4));
  return 0;
}
