#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/mix_input.h"
#include "audio/output_clock.h"
#include "pulse/pulse_connection.h"

namespace pavrel::pulse {

// Records the server's default source at its native channel count and rate (a rate that does
// not divide into 10 ms cycles is recorded at 48000 Hz), as float32. The device keeps its own
// clock; what it delivers is resampled onto the process's clock (MixInput, its drift measured
// and absorbed as the system mix's players' is) and handed to the tap once per cycle of that
// clock, on the clock's thread. While the engine is stopped or the device is away the tap gets
// silence, so the microphone is time on the same timeline as every other input.
//
// A configuration change is posted when the default source changes, when the stream is
// moved, suspended or killed, or when the connection drops. Like a hardware engine, it then
// stops itself, and posts nothing more until it is started again.
class PulseAudioEngine : public audio::AudioEngine, private audio::AudioInputNode {
 public:
  PulseAudioEngine(ClientIdentity identity, std::shared_ptr<audio::OutputClock> clock);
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
  // On the clock's thread.
  void deliverCycle(const audio::OutputClock::Cycle& cycle);
  // On the mainloop thread: stops the engine and tells the observers, once per start.
  void configurationChanged();
  void checkDefaultSource();
  static void onStreamState(pa_stream* stream, void* self);
  static void onStreamRead(pa_stream* stream, size_t bytes, void* self);
  static void onStreamMoved(pa_stream* stream, void* self);
  static void onStreamSuspended(pa_stream* stream, void* self);

  // First member: torn down after the stream.
  PulseConnection connection_;
  const std::shared_ptr<audio::OutputClock> clock_;
  std::string sourceName_;           // the default source whose format was last read
  audio::AudioFormat streamFormat_;  // the tap's, as the stream records it
  PulseStream stream_;
  // The default source check in flight: cancelled with the stream.
  PulseOperation defaultSourceQuery_;
  std::optional<audio::OutputClock::Token> listener_;  // while a tap is installed

  // The clock's side, under its own lock so that a cycle never waits for the mainloop.
  struct Tap {
    std::mutex lock;
    std::condition_variable delivered;  // the stream pushed or closed
    audio::AudioFormat format;
    audio::TapBlock block;
    std::unique_ptr<audio::MixInput> input;
    std::vector<float> cycle;  // one cycle of the tap's frames
    std::chrono::steady_clock::time_point lastRender;
  };
  Tap tap_;
  bool running_ = false;  // the stream became ready and no change has been posted since
  std::map<ObserverToken, std::function<void()>> observers_;
  ObserverToken nextToken_ = 1;
};

}  // namespace pavrel::pulse
