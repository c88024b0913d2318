#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/audio_hardware.h"

namespace pavrel::audio {

// A four-character code as its big-endian 32-bit value ('glob' is 0x676C6F62).
constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr uint32_t kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
constexpr uint32_t kAudioObjectPropertyElementMain = 0;
constexpr uint32_t kAudioHardwarePropertyProcessObjectList = fourCharCode("prs#");
constexpr uint32_t kAudioProcessPropertyIsRunningInput = fourCharCode("piri");
constexpr uint32_t kAudioProcessPropertyIsRunningOutput = fourCharCode("piro");
constexpr uint32_t kAudioProcessPropertyPID = fourCharCode("ppid");
constexpr uint32_t kAudioProcessPropertyBundleID = fourCharCode("pbid");
constexpr uint32_t kAudioHardwarePropertyDefaultInputDevice = fourCharCode("dIn ");
constexpr uint32_t kAudioDevicePropertyDeviceIsRunningSomewhere = fourCharCode("gone");

struct PropertyAddress {
  uint32_t selector = 0;
  uint32_t scope = kAudioObjectPropertyScopeGlobal;
  uint32_t element = kAudioObjectPropertyElementMain;
};

// A string handed out by a property query. The caller passes a StringRef of its own as the
// query's data (and its size as the capacity); the model stores the string in it, and the
// caller's StringRef owns it from then on.
using StringRef = std::unique_ptr<const std::string>;

// For models: stores `text` in the StringRef that `data` points at; false, with nothing
// stored, when `data` has no room for one.
inline bool storeStringRef(std::string text, uint32_t* size, void* data) {
  if (!size || !data || *size < sizeof(StringRef)) return false;
  *static_cast<StringRef*>(data) = std::make_unique<const std::string>(std::move(text));
  *size = sizeof(StringRef);
  return true;
}

// The audio objects of the system (the system object, processes using audio, devices) and
// their properties, read-only. A query succeeds with kNoErr; `size` goes in as the capacity
// of `data` and comes back as the bytes written.
class AudioObjectModel {
 public:
  virtual ~AudioObjectModel() = default;
  virtual OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                       uint32_t* size) = 0;
  virtual OSStatus getPropertyData(AudioObjectID object, const PropertyAddress& address,
                                   uint32_t* size, void* data) = 0;
};

}  // namespace pavrel::audio
