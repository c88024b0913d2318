/*
 * Turns the audio object model's status-and-buffer queries into plain C++ values. Fixed 4-byte
 * properties go through query4, whose success flag lets each caller pick its own neutral value;
 * the process list and the bundle identifier need buffer handling of their own. Nothing is cached
 * here: each call queries the model again, so two answers need not describe the same instant.
 */
#include "audio_process_probe.h"

namespace pavrel::meeting_detect {

using audio::AudioObjectID;
using audio::PropertyAddress;

namespace {

// A flag-sized (4-byte) query; the value stays as initialised when the query fails.
template <typename Value>
bool query4(audio::AudioObjectModel& model, AudioObjectID object, uint32_t selector, Value* value) {
  static_assert(sizeof(Value) == 4);
  uint32_t size = sizeof(Value);
  return model.getPropertyData(object, PropertyAddress{selector}, &size, value) == audio::kNoErr;
}

}  // namespace

std::vector<AudioObjectID> processObjectList(audio::AudioObjectModel& model) {
  const PropertyAddress address{audio::kAudioHardwarePropertyProcessObjectList};
  uint32_t size = 0;
  if (model.getPropertyDataSize(systemObject, address, &size) != audio::kNoErr) return {};
  // Integer division drops a partial identifier: 10 bytes give 2 entries, and 0 to 3 bytes give
  // none.
  std::vector<AudioObjectID> list(size / sizeof(AudioObjectID), audio::kAudioObjectUnknown);
  if (list.empty()) return list;
  // The capacity is the buffer's own size: a size not a multiple of 4 must not let the model
  // write past the last whole identifier.
  size = static_cast<uint32_t>(list.size() * sizeof(AudioObjectID));
  // A failed data query discards the whole buffer, so callers never mistake its placeholders for a
  // list.
  if (model.getPropertyData(systemObject, address, &size, list.data()) != audio::kNoErr) {
    return {};
  }
  return list;
}

bool boolProperty(audio::AudioObjectModel& model, AudioObjectID object, uint32_t selector) {
  uint32_t value = 0;
  return query4(model, object, selector, &value) && value != 0;
}

// A pid of 0 is a valid answer, so failure has to be told apart by an empty optional rather than
// by the value.
std::optional<int32_t> pidProperty(audio::AudioObjectModel& model, AudioObjectID object) {
  int32_t pid = 0;
  if (!query4(model, object, audio::kAudioProcessPropertyPID, &pid)) return std::nullopt;
  return pid;
}

std::optional<std::string> bundleProperty(audio::AudioObjectModel& model, AudioObjectID object) {
  audio::StringRef bundle;
  uint32_t size = sizeof bundle;
  const auto status = model.getPropertyData(
      object, PropertyAddress{audio::kAudioProcessPropertyBundleID}, &size, &bundle);
  // The reference is tested before it is dereferenced, as a successful status alone does not prove
  // that it holds a string.
  if (status != audio::kNoErr || !bundle || bundle->empty()) return std::nullopt;
  return *bundle;
}

bool defaultInputRunningSomewhere(audio::AudioObjectModel& model) {
  AudioObjectID device = audio::kAudioObjectUnknown;
  if (!query4(model, systemObject, audio::kAudioHardwarePropertyDefaultInputDevice, &device)) {
    return false;
  }
  // The query can succeed and still name no device; stopping here avoids asking an unknown object
  // whether it runs.
  if (device == audio::kAudioObjectUnknown) return false;
  return boolProperty(model, device, audio::kAudioDevicePropertyDeviceIsRunningSomewhere);
}

}  // namespace pavrel::meeting_detect
