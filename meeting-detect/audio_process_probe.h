#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_object_model.h"

namespace pavrel::meeting_detect {

// The system object every list query is asked of.
inline constexpr audio::AudioObjectID systemObject = audio::kAudioObjectSystemObject;

// Read-only questions about the processes using audio. Every platform failure becomes a
// neutral value (empty, false, nothing); nothing is reported.

// The process objects in the order the model gives them. Its length is fixed by the size
// query: entries the data query did not fill stay kAudioObjectUnknown.
std::vector<audio::AudioObjectID> processObjectList(audio::AudioObjectModel& model);
// True only when the query succeeds and the 32-bit value is not 0.
bool boolProperty(audio::AudioObjectModel& model, audio::AudioObjectID object, uint32_t selector);
std::optional<int32_t> pidProperty(audio::AudioObjectModel& model, audio::AudioObjectID object);
// Nothing when the query fails or the identifier is empty.
std::optional<std::string> bundleProperty(audio::AudioObjectModel& model,
                                          audio::AudioObjectID object);
bool defaultInputRunningSomewhere(audio::AudioObjectModel& model);

}  // namespace pavrel::meeting_detect
