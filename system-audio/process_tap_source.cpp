/*
 * Captures what the computer plays by building a chain of platform objects and converting each IO
 * cycle to the output format. start() makes the tap, then the aggregate device that reads it, then
 * the IO procedure, and each later step needs an id or uuid from an earlier one. The member ids
 * record how far it got, and stop() releases by them, from a finished or a half-finished start
 * alike. Once the device runs, ioProc() passes each cycle to handle(), which views the input,
 * converts it and hands the chunk on.
 */
#include "process_tap_source.h"

#include <string>

#include "io/number_format.h"
#include "io/stream_write.h"

namespace pavrel::system_audio {

namespace {

// The status is both the error's code and part of its text: step "AudioDeviceStart" with status
// -50 reads "AudioDeviceStart failed (-50)".
Error tapError(const char* step, audio::OSStatus status) {
  return Error{"PavrelSystemAudio", status,
               std::string(step) + " failed (" + std::to_string(status) + ")"};
}

}  // namespace

ProcessTapSource::ProcessTapSource(std::shared_ptr<audio::AudioHardware> hardware,
                                   std::shared_ptr<PcmOutput> output)
    : hardware_(std::move(hardware)), output_(std::move(output)), outputFormat_(outputFormat()) {}

ProcessTapSource::~ProcessTapSource() {
  stop();
}

Status ProcessTapSource::start() {
  auto tap = audio::TapDescription::stereoGlobalTapButExcludeProcesses({});
  tap.isPrivate = true;
  tap.muteBehavior = 0;

  audio::AudioObjectID tapID = 0;
  if (auto status = hardware_->createProcessTap(tap, &tapID); status != audio::kNoErr) {
    return tapError("AudioHardwareCreateProcessTap", status);
  }
  // Stored only after success, so stop() never tries to destroy an id from a failed call.
  tapID_ = tapID;

  // The device refers to the tap by uuid, so this must be the same description the tap was created
  // from.
  const audio::AggregateDeviceDescription aggregate{
      .name = "Pavrel System Audio",
      .uid = "com.pavrel.system-audio.aggregate",
      .isPrivate = true,
      .isStacked = false,
      .tapAutoStart = true,
      .tapUIDs = {tap.uuid},
  };
  audio::AudioObjectID aggregateID = 0;
  if (auto status = hardware_->createAggregateDevice(aggregate, &aggregateID);
      status != audio::kNoErr) {
    stop();
    return tapError("AudioHardwareCreateAggregateDevice", status);
  }
  aggregateID_ = aggregateID;

  audio::StreamDescription description{};
  const auto status = hardware_->getInputStreamFormat(aggregateID_, &description);
  const auto format =
      status == audio::kNoErr ? audio::formatFromStreamDescription(description) : std::nullopt;
  if (!format) {
    stop();
    return tapError("read tap stream format", status);
  }
  // Format and converter must be in place before the IO procedure exists, because handle() reads
  // both on the IO thread without a lock.
  inputFormat_ = format;
  // No converter means every cycle is skipped; capture itself still starts.
  converter_ = audio::AudioConverter::create(*inputFormat_, outputFormat_);

  io::writeStderrLine("PAVREL_DEBUG: tap input=" + io::formatShortestDouble(format->sampleRate) +
                      "Hz ch=" + std::to_string(format->channelCount));

  audio::IOProcID procID = 0;
  // The procedure gets a raw `this`. An id of 0 counts as failure even when the status is kNoErr.
  if (auto procStatus = hardware_->createIOProcID(aggregateID_, ioProc, this, &procID);
      procStatus != audio::kNoErr || procID == 0) {
    stop();
    return tapError("AudioDeviceCreateIOProcID", procStatus);
  }
  ioProcID_ = procID;

  if (auto startStatus = hardware_->deviceStart(aggregateID_, *ioProcID_);
      startStatus != audio::kNoErr) {
    stop();
    return tapError("AudioDeviceStart", startStatus);
  }
  return Status::success();
}

// Each id is cleared once its object is released, so a repeated call finds nothing left to do. The
// IO procedure goes first because it belongs to the device.
void ProcessTapSource::stop() {
  if (aggregateID_ != 0) {
    if (ioProcID_) {
      hardware_->deviceStop(aggregateID_, *ioProcID_);
      hardware_->destroyIOProcID(aggregateID_, *ioProcID_);
      ioProcID_.reset();
    }
    hardware_->destroyAggregateDevice(aggregateID_);
    aggregateID_ = 0;
  }
  if (tapID_ != 0) {
    hardware_->destroyProcessTap(tapID_);
    tapID_ = 0;
  }
}

audio::OSStatus ProcessTapSource::ioProc(audio::AudioObjectID,
                                         std::span<const audio::AudioBuffer> inputData,
                                         const audio::AudioTimeStamp& inputTime, void* clientData) {
  if (clientData) static_cast<ProcessTapSource*>(clientData)->handle(inputData, inputTime);
  return audio::kNoErr;
}

void ProcessTapSource::handle(std::span<const audio::AudioBuffer> inputData,
                              const audio::AudioTimeStamp& inputTime) {
  if (!inputFormat_ || !converter_) return;
  // The view takes its frame length from the byte count and refuses partial frames.
  auto input = audio::PcmBuffer::viewing(*inputFormat_, inputData);
  if (!input || input->frameLength() == 0) return;

  const auto chunk = conversion_.convert(*converter_, *input);
  if (chunk.empty()) return;
  if (onPcm) {
    onPcm(chunk, clockPosition(inputTime, inputFormat_->sampleRate, outputFormat_.sampleRate));
  } else if (output_) {
    output_->write(chunk, PcmOutput::Label::Tap);
  }
}

}  // namespace pavrel::system_audio
