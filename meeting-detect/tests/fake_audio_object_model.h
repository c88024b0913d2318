#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_object_model.h"

namespace pavrel::meeting_detect {

// An object model answering from tables, logging each query as "<selector> <object>" (with
// "size " in front for size queries). Anything not in a table fails with status -1.
class FakeAudioObjectModel : public audio::AudioObjectModel {
 public:
  // Process list: the size query's answer, then what the data query writes.
  audio::OSStatus listSizeStatus = audio::kNoErr;
  std::optional<uint32_t> listSize;  // defaults to the list's own size
  audio::OSStatus listDataStatus = audio::kNoErr;
  std::vector<audio::AudioObjectID> list;
  std::map<std::pair<audio::AudioObjectID, uint32_t>, uint32_t> values;  // 4-byte properties
  std::map<audio::AudioObjectID, std::string> bundles;
  std::vector<std::string> calls;

  audio::OSStatus getPropertyDataSize(audio::AudioObjectID object,
                                      const audio::PropertyAddress& address,
                                      uint32_t* size) override {
    calls.push_back("size " + name(address.selector) + " " + std::to_string(object));
    if (object != audio::kAudioObjectSystemObject ||
        address.selector != audio::kAudioHardwarePropertyProcessObjectList || listSizeStatus) {
      return listSizeStatus ? listSizeStatus : -1;
    }
    *size = listSize.value_or(static_cast<uint32_t>(list.size() * 4));
    return audio::kNoErr;
  }

  audio::OSStatus getPropertyData(audio::AudioObjectID object,
                                  const audio::PropertyAddress& address, uint32_t* size,
                                  void* data) override {
    calls.push_back(name(address.selector) + " " + std::to_string(object));
    if (address.scope != audio::kAudioObjectPropertyScopeGlobal || address.element != 0) return -1;
    if (address.selector == audio::kAudioHardwarePropertyProcessObjectList) {
      if (object != audio::kAudioObjectSystemObject || listDataStatus) return listDataStatus;
      const size_t bytes = std::min<size_t>(*size, list.size() * 4);
      if (bytes > 0) std::memcpy(data, list.data(), bytes);  // an empty list has no data()
      *size = static_cast<uint32_t>(bytes);
      return audio::kNoErr;
    }
    if (address.selector == audio::kAudioProcessPropertyBundleID) {
      const auto found = bundles.find(object);
      if (found == bundles.end() || *size != sizeof(audio::StringRef)) return -1;
      return audio::storeStringRef(found->second, size, data) ? audio::kNoErr : -1;
    }
    const auto found = values.find({object, address.selector});
    if (found == values.end() || *size != 4) return -1;
    std::memcpy(data, &found->second, 4);
    return audio::kNoErr;
  }

  static std::string name(uint32_t selector) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((selector >> (24 - 8 * i)) & 0xFF);
    return text;
  }
};

}  // namespace pavrel::meeting_detect
