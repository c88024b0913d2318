#pragma once

#include <cstdint>
#include <functional>

#include "audio/audio_format.h"
#include "audio/pcm_buffer.h"
#include "error.h"

namespace pavrel::audio {

// Receives each captured buffer, and when its first frame was captured, on the engine's
// capture thread.
using TapBlock = std::function<void(const PcmBuffer& buffer, const AudioTimeStamp& when)>;

// The engine's input: the system's default input device.
class AudioInputNode {
 public:
  virtual ~AudioInputNode() = default;
  // The device's native format; a sample rate of 0 when there is no usable device.
  virtual AudioFormat inputFormatForBus(int bus) = 0;
  // From here until removeTapOnBus returns (it waits for a call under way) the block is called
  // once per cycle of the process's clock with that cycle's frames in `format`: what the
  // device captured, or silence while the engine is stopped or the device is away, so that
  // the buffers always equal time. Installing again replaces the block and the format at
  // once, without a cycle missing.
  virtual void installTapOnBus(int bus, uint32_t bufferSize, const AudioFormat& format,
                               TapBlock block) = 0;
  virtual void removeTapOnBus(int bus) = 0;
};

// Records the default input device. A configuration change (another default device, the
// device gone or taken away, the connection to the system lost) is posted to the observers
// on the thread that notices it; the engine then no longer delivers until restarted.
class AudioEngine {
 public:
  using ObserverToken = uint64_t;

  virtual ~AudioEngine() = default;
  virtual AudioInputNode& inputNode() = 0;
  virtual void prepare() = 0;
  virtual Status start() = 0;
  // After stop() returns, no tap block runs.
  virtual void stop() = 0;
  virtual bool isRunning() = 0;
  virtual ObserverToken addConfigurationChangeObserver(std::function<void()> handler) = 0;
  virtual void removeConfigurationChangeObserver(ObserverToken token) = 0;
};

}  // namespace pavrel::audio
