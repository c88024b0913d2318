/*
 * Stands in for the audio hardware: each create call hands out an id and records it in a set, and
 * the matching destroy call takes it out again. Every overridden call goes through call(), which
 * logs its name and looks up a scripted failure. No IO thread runs; a test drives the registered
 * callback itself with runIOCycle() once the device has been started.
 */
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_hardware.h"

namespace pavrel::testing {

// Audio hardware whose calls fail as scripted and are logged by name. It keeps the objects
// it handed out, so a test can see that nothing was left behind.
class FakeAudioHardware : public audio::AudioHardware {
 public:
  std::vector<std::string> calls;
  std::map<std::string, audio::OSStatus> failures;  // call name → status it returns
  // The caller's id is then left as it was and no callback is registered, so runIOCycle() has
  // nothing new to call.
  bool giveNoProcID = false;                        // createIOProcID succeeds with no id
  audio::StreamDescription streamFormat = floatStereo(48000);
  audio::TapDescription lastTap;
  audio::AggregateDeviceDescription lastAggregate;
  std::set<audio::AudioObjectID> taps, devices;
  std::set<audio::IOProcID> procs;
  bool running = false;

  static audio::StreamDescription floatStereo(double rate) {
    return packed(rate, audio::kAudioFormatFlagIsFloat, 4, 2);
  }
  // Packed signed 16-bit mono: at the output rate it passes the converter unchanged.
  static audio::StreamDescription int16Mono(double rate) {
    return packed(rate, audio::kAudioFormatFlagIsSignedInteger, 2, 1);
  }
  // Interleaved linear PCM, one frame per packet.
  static audio::StreamDescription packed(double rate, uint32_t sampleFlags, uint32_t bytesPerSample,
                                         uint32_t channels) {
    // For floatStereo(48000) this gives 4 * 2 = 8 bytes per packet and per frame, 2 channels and
    // 32 bits per sample; int16Mono() gives 2 bytes, 1 channel and 16 bits.
    return {rate,
            audio::kAudioFormatLinearPCM,
            sampleFlags | audio::kAudioFormatFlagIsPacked,
            bytesPerSample * channels,
            1,
            bytesPerSample * channels,
            channels,
            8 * bytesPerSample,
            0};
  }

  // Holds only when everything handed out was destroyed and the device was stopped, in whatever
  // order.
  bool leftNothing() const { return taps.empty() && devices.empty() && procs.empty() && !running; }

  // One IO cycle, as the device's IO thread would run it, with the time of its first frame.
  void runIOCycle(std::span<const audio::AudioBuffer> input, audio::AudioTimeStamp time = {}) {
    // Does nothing before deviceStart(), after deviceStop() or once the callback was destroyed.
    if (running && proc_) proc_(device_, input, time, clientData_);
  }

  audio::OSStatus createProcessTap(const audio::TapDescription& d,
                                   audio::AudioObjectID* tap) override {
    // Stored before the scripted failure is checked, so a test can inspect the request even when
    // the call fails.
    lastTap = d;
    if (auto status = call("createProcessTap")) return status;
    *tap = next_++;
    taps.insert(*tap);
    return audio::kNoErr;
  }
  audio::OSStatus destroyProcessTap(audio::AudioObjectID tap) override {
    // The object goes even if a failure is scripted: the status tests how the caller copes with
    // the error, while leftNothing() shows that it still tried to clean up.
    taps.erase(tap);
    return call("destroyProcessTap");
  }
  audio::OSStatus createAggregateDevice(const audio::AggregateDeviceDescription& d,
                                        audio::AudioObjectID* device) override {
    lastAggregate = d;
    if (auto status = call("createAggregateDevice")) return status;
    *device = device_ = next_++;
    devices.insert(*device);
    return audio::kNoErr;
  }
  audio::OSStatus destroyAggregateDevice(audio::AudioObjectID device) override {
    devices.erase(device);
    return call("destroyAggregateDevice");
  }
  audio::OSStatus getInputStreamFormat(audio::AudioObjectID,
                                       audio::StreamDescription* format) override {
    if (auto status = call("getInputStreamFormat")) return status;
    *format = streamFormat;
    return audio::kNoErr;
  }
  audio::OSStatus createIOProcID(audio::AudioObjectID, audio::IOProc proc, void* clientData,
                                 audio::IOProcID* procID) override {
    if (auto status = call("createIOProcID")) return status;
    if (giveNoProcID) return audio::kNoErr;
    // Only the latest callback is kept; it receives `clientData` back unchanged on each cycle.
    proc_ = proc;
    clientData_ = clientData;
    *procID = next_++;
    procs.insert(*procID);
    return audio::kNoErr;
  }
  audio::OSStatus destroyIOProcID(audio::AudioObjectID, audio::IOProcID procID) override {
    procs.erase(procID);
    proc_ = nullptr;
    return call("destroyIOProcID");
  }
  audio::OSStatus deviceStart(audio::AudioObjectID, audio::IOProcID) override {
    // A scripted failure leaves `running` false, so no cycle reaches the callback.
    if (auto status = call("deviceStart")) return status;
    running = true;
    return audio::kNoErr;
  }
  audio::OSStatus deviceStop(audio::AudioObjectID, audio::IOProcID) override {
    // Cleared before the status is decided, so even a failing stop ends the cycles.
    running = false;
    return call("deviceStop");
  }

 private:
  audio::OSStatus call(const std::string& name) {
    // Logged before the lookup, so failed calls appear in `calls` too. A scripted failure stays in
    // force for every later call of that name until the test removes it.
    calls.push_back(name);
    const auto found = failures.find(name);
    return found == failures.end() ? audio::kNoErr : found->second;
  }

  // Taps, devices and callbacks share this counter, so their ids never coincide: creating one of
  // each in turn gives 100, 101 and 102. A failed create uses up no id.
  audio::AudioObjectID next_ = 100;
  audio::AudioObjectID device_ = 0;
  audio::IOProc proc_ = nullptr;
  void* clientData_ = nullptr;
};

}  // namespace pavrel::testing
