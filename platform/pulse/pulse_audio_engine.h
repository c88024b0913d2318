#pragma once

#include <map>
#include <string>

#include "audio/audio_engine.h"
#include "pulse/pulse_connection.h"

namespace pavrel::pulse {

// Records the server's default source at its native rate and channel count, as float32,
// delivering buffers of about the tap's buffer size on the mainloop thread.
//
// A configuration change is posted when the default source changes, when the stream is
// moved, suspended or killed, or when the connection drops. Like a hardware engine, it then
// stops itself, and posts nothing more until it is started again.
class PulseAudioEngine : public audio::AudioEngine, private audio::AudioInputNode {
 public:
  explicit PulseAudioEngine(ClientIdentity identity);
  ~PulseAudioEngine() override;

  audio::AudioInputNode& inputNode() override { return *this; }
  void prepare() override {}
  Status start() override;
  void stop() override;
  bool isRunning() override;
  ObserverToken addConfigurationChangeObserver(std::function<void()> handler) override;
  void removeConfigurationChangeObserver(ObserverToken token) override;

 private:
  audio::AudioFormat inputFormatForBus(int bus) override;
  void installTapOnBus(int bus, uint32_t bufferSize, const audio::AudioFormat& format,
                       audio::TapBlock block) override;
  void removeTapOnBus(int bus) override;

  void closeStream();
  // On the mainloop thread: stops the engine and tells the observers, once per start.
  void configurationChanged();
  void checkDefaultSource();
  static void onStreamState(pa_stream* stream, void* self);
  static void onStreamRead(pa_stream* stream, size_t bytes, void* self);
  static void onStreamMoved(pa_stream* stream, void* self);
  static void onStreamSuspended(pa_stream* stream, void* self);

  // First member: torn down after the stream.
  PulseConnection connection_;
  std::string sourceName_;  // the default source whose format was last read
  audio::AudioFormat tapFormat_;
  uint32_t tapBufferSize_ = 0;
  audio::TapBlock tapBlock_;
  PulseStream stream_;
  // The default source check in flight: cancelled with the stream.
  PulseOperation defaultSourceQuery_;
  bool running_ = false;  // the stream became ready and no change has been posted since
  std::map<ObserverToken, std::function<void()>> observers_;
  ObserverToken nextToken_ = 1;
};

}  // namespace pavrel::pulse
