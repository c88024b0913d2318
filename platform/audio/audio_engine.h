#pragma once

#include <cstdint>
#include <functional>

#include "audio/audio_format.h"
#include "audio/pcm_buffer.h"
#include "error.h"

namespace pavrel::audio {

// Receives each captured buffer on the engine's capture thread.
using TapBlock = std::function<void(const PcmBuffer& buffer)>;

// The engine's input: the system's default input device.
class AudioInputNode {
 public:
  virtual ~AudioInputNode() = default;
  // The device's native format; a sample rate of 0 when there is no usable device.
  virtual AudioFormat inputFormatForBus(int bus) = 0;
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
