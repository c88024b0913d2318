#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pavrel::audio {

// The sink index a sink input shows while the server moves it from one sink to another.
inline constexpr uint32_t kNoSink = std::numeric_limits<uint32_t>::max();

// One application stream playing on the sound server, as a lookup tells of it.
struct SinkInputState {
  uint32_t index = 0;
  uint32_t sink = kNoSink;
  bool application = true;  // false: a module's own stream, passing sound on to another sink
  bool corked = false;
};

// One sink, as a lookup tells of it.
struct SinkState {
  uint32_t index = 0;
  uint32_t monitorSource = 0;
  std::string monitorSourceName;
  bool running = false;  // something is playing on it now
};

// What SinkInputMonitors asks of the sound server: lookups, each answered once unless cancelled,
// and record streams that hear one sink input on its sink's monitor. Answers and stream events
// come back through the Client, on the server's thread, in the order the server sent them; a
// lookup is named in its answer by the number the client gave it.
class MonitorServer {
 public:
  using Request = uint64_t;
  using MonitorId = uint64_t;

  class Client {
   public:
    virtual ~Client() = default;
    virtual void answeredServerInfo(Request request, const std::string& defaultSource) = 0;
    // Every sink input asked for: none when a single one asked for is gone.
    virtual void answeredSinkInputs(Request request, std::span<const SinkInputState> inputs) = 0;
    // Every sink asked for: none when a single one asked for is gone.
    virtual void answeredSinks(Request request, std::span<const SinkState> sinks) = 0;
    // The monitor is on its way: its sound follows.
    virtual void monitorStarted(MonitorId monitor) = 0;
    // What it heard: interleaved float frames in the monitors' format.
    virtual void monitorPlayed(MonitorId monitor, std::span<const float> frames) = 0;
    // It ended without being asked to: its player moved or went, or the server dropped it.
    virtual void monitorFailed(MonitorId monitor) = 0;
    // Called every 100 ms, for checks that no event prompts.
    virtual void tick() = 0;
  };

  virtual ~MonitorServer() = default;

  // Whether lookups can be made now; false while the server is away.
  virtual bool ready() const = 0;
  // Each returns false when the lookup could not be sent (it is then never answered).
  virtual bool askServerInfo(Request request) = 0;
  virtual bool askSinkInputs(Request request) = 0;
  virtual bool askSinkInput(Request request, uint32_t index) = 0;
  virtual bool askSinks(Request request) = 0;
  virtual bool askSink(Request request, uint32_t index) = 0;
  // Forgets every lookup in flight: none of them is answered.
  virtual void cancelLookups() = 0;
  // Starts a record stream of what `sinkInput` plays, on the monitor source of its sink. False
  // when it cannot even be begun; a later failure is reported through monitorFailed().
  virtual bool openMonitor(MonitorId monitor, uint32_t sinkInput, uint32_t monitorSource) = 0;
  // Ends it; nothing of it is reported afterwards.
  virtual void closeMonitor(MonitorId monitor) = 0;
  // Whether a monitor is still connecting.
  virtual bool monitorsSettling() const = 0;
};

}  // namespace pavrel::audio
