#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_format.h"
#include "audio/pcm_buffer.h"

namespace pavrel::audio {

// Identifiers and statuses as the capture logic sees them: 0 is "no object" and "no error".
using AudioObjectID = uint32_t;
using IOProcID = uint32_t;
using OSStatus = int32_t;
constexpr OSStatus kNoErr = 0;

// What a process tap listens to.
struct TapDescription {
  std::vector<int> excludedProcesses;  // pids whose output is left out
  bool stereoMixdown = true;
  bool isPrivate = false;  // visible to this process only
  int muteBehavior = 0;    // 0: the tapped audio keeps playing
  std::string uuid;        // standard uppercase hyphenated text, made with the description

  // A stereo tap on everything the computer plays except `excluded`, with a fresh UUID.
  static TapDescription stereoGlobalTapButExcludeProcesses(std::vector<int> excluded);
};

// A private device that turns taps into an input stream.
struct AggregateDeviceDescription {
  std::string name;
  std::string uid;
  bool isPrivate = false;
  bool isStacked = false;
  bool tapAutoStart = false;
  std::vector<std::string> tapUIDs;  // the taps' UUIDs
};

// A stream's format as the device reports it (the 40-byte layout of the original API).
struct StreamDescription {
  double sampleRate = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(StreamDescription) == 40);

constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// The PCM format a description stands for, or nothing when it is not linear PCM of a sample
// type the converter knows.
std::optional<AudioFormat> formatFromStreamDescription(const StreamDescription& description);

// Called once per IO cycle on the device's IO thread with the cycle's input buffers and the
// time of their first frame.
using IOProc = OSStatus (*)(AudioObjectID device, std::span<const AudioBuffer> inputData,
                            const AudioTimeStamp& inputTime, void* clientData);

// System-wide capture: a tap on what the computer plays, wrapped in a private device whose IO
// procedure receives the tapped audio. Each call returns kNoErr or the backend's status; the
// output identifier is written only on success.
class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID* tap) = 0;
  virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
  virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                         AudioObjectID* device) = 0;
  virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;
  // The device's input stream format (element 0).
  virtual OSStatus getInputStreamFormat(AudioObjectID device, StreamDescription* format) = 0;
  // `clientData` is handed to `proc` unchanged and is not owned.
  virtual OSStatus createIOProcID(AudioObjectID device, IOProc proc, void* clientData,
                                  IOProcID* procID) = 0;
  virtual OSStatus destroyIOProcID(AudioObjectID device, IOProcID procID) = 0;
  // Returns once IO cycles are on their way. After deviceStop returns, `proc` is not called
  // again.
  virtual OSStatus deviceStart(AudioObjectID device, IOProcID procID) = 0;
  virtual OSStatus deviceStop(AudioObjectID device, IOProcID procID) = 0;
};

}  // namespace pavrel::audio
