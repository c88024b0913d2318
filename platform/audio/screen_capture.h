#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_format.h"
#include "audio/pcm_buffer.h"
#include "error.h"

namespace pavrel::audio {

// Something whose picture and sound a capture stream can take.
struct CaptureDisplay {
  uint32_t displayID = 0;
  std::string name;
};

// What can be captured right now; the first display is the main one.
struct ShareableContent {
  std::vector<CaptureDisplay> displays;
};

struct ContentFilter {
  CaptureDisplay display;
  std::vector<uint32_t> excludedWindows;
};

struct FrameInterval {
  int64_t value = 0;
  int32_t timescale = 0;
};

struct StreamConfiguration {
  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = false;
  int sampleRate = 48000;
  int channelCount = 2;
  uint32_t width = 0;
  uint32_t height = 0;
  FrameInterval minimumFrameInterval;
  int queueDepth = 0;
};

enum class StreamOutputType { Screen = 0, Audio = 1 };

// One delivery of a capture stream. The buffers are views into memory the stream owns and are
// valid only during the call that hands the sample buffer over.
struct SampleBuffer {
  bool valid = false;
  bool dataReady = false;
  std::optional<AudioFormat> format;  // its format description, when it has one
  int64_t numSamples = 0;             // frames
  // The audio buffer list; nothing when it cannot be obtained.
  std::optional<std::span<const AudioBuffer>> audioBufferList;
};

// Receives a stream's sample buffers, one at a time, on the stream's sample-handler queue.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) = 0;
};

// Hears that a running stream stopped because of an error, on a thread of the stream's choosing.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void didStopWithError(const Error& error) = 0;
};

// A capture stream: made stopped, started once, stopped once. The stream keeps its output and
// delegate alive for as long as it lives.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // `queueLabel` names the serial queue that runs `output`; every stream has a queue of its own.
  virtual Status addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                 const std::string& queueLabel) = 0;
  // Returns once sample buffers are on their way, or with the error that stopped it.
  virtual Status startCapture() = 0;
  // Returns once no more sample buffers or stop notices come.
  virtual Status stopCapture() = 0;
};

// Capture of whole displays with their sound.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual Status shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                  ShareableContent* content) = 0;
  virtual std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    std::shared_ptr<StreamDelegate> delegate) = 0;
};

}  // namespace pavrel::audio
