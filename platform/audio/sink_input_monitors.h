#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>

#include "audio/monitor_server.h"

namespace pavrel::audio {

// One monitor per application stream that plays on the server: each records what its sink
// input plays, from the monitor of whichever sink that is. So every application is heard on
// every device, and heard once: sound that a virtual sink (remap, filter, echo-cancel) or a
// combine sink passes on to other sinks travels there as the module's own sink inputs, which
// belong to no client and are left out. A sink whose monitor is the default source is a
// microphone in disguise (a virtual microphone that players feed), not an output: what plays
// there is left out too, as it reaches us through the microphone.
//
// The server's events and answers may come in any order a busy server produces: a sink input
// moved again while its sink is looked up, a sink gone before its lookup is answered, a sink
// input shown between two sinks. Each sink input has one entry that says which sink it was
// last seen on, and only the lookup that entry waits for may change it. Two checks catch what
// no event tells: a monitor opened after its player moved that hears only zeros, or nothing at
// all, is opened again
// (PipeWire links such a monitor, now and then, to a player that is still being moved, and the
// link carries zeros for good), and once a second every playing sink input is listed: one
// without a monitor gets one, one whose monitor has delivered nothing for a second gets a new
// one, and one found on another sink (PipeWire moves players to a new default sink without an
// event, their monitors along with them) keeps a monitor that still plays.
//
// Not thread-safe: everything runs on the server's thread, or with its lock held.
class SinkInputMonitors : public MonitorServer::Client {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // A monitor of `sinkInput` opened (again, after a move to another sink).
    virtual void opened(uint32_t sinkInput) = 0;
    // What it played: interleaved frames in the monitors' sample format.
    virtual void played(uint32_t sinkInput, std::span<const float> frames) = 0;
    // Its monitor closed: the sink input went away, moved, or the connection was lost.
    virtual void closed(uint32_t sinkInput) = 0;
  };

  // `channels` and `rate` are the monitors' format; `debug` takes a whole debug line.
  SinkInputMonitors(MonitorServer& server, uint32_t channels, uint32_t rate, Listener& listener,
                    std::function<void(const std::string&)> debug);
  ~SinkInputMonitors() override;
  SinkInputMonitors(const SinkInputMonitors&) = delete;
  SinkInputMonitors& operator=(const SinkInputMonitors&) = delete;

  // Looks at every sink input of the server, opening monitors for those that have none.
  void refreshAll();
  // Server events.
  void sinkInputChanged(uint32_t index);  // new, or changed: perhaps moved
  void sinkInputRemoved(uint32_t index);
  void serverChanged();  // perhaps another default source
  // Closes every monitor and forgets pending lookups: the connection went away.
  void closeAll();
  size_t count() const { return monitorOf_.size(); }
  // Whether a lookup is in flight or a monitor still connecting.
  bool settling() const;

  // MonitorServer::Client
  void answeredServerInfo(MonitorServer::Request request,
                          const std::string& defaultSource) override;
  void answeredSinkInputs(MonitorServer::Request request,
                          std::span<const SinkInputState> inputs) override;
  void answeredSinks(MonitorServer::Request request, std::span<const SinkState> sinks) override;
  void monitorStarted(MonitorServer::MonitorId monitor) override;
  void monitorPlayed(MonitorServer::MonitorId monitor, std::span<const float> frames) override;
  void monitorFailed(MonitorServer::MonitorId monitor) override;
  void tick() override;

 private:
  // Where a sink input stands: waiting for its sink's lookup, monitored, or neither (between
  // sinks, on a sink that went away, or on the microphone's sink).
  struct Entry {
    uint32_t sink = kNoSink;
    bool corked = false;
    MonitorServer::Request lookup = 0;     // the sink lookup it waits for
    MonitorServer::MonitorId monitor = 0;  // its open monitor
    uint32_t monitorSource = 0;
    std::string monitorSourceName;
    // After a move: how many more times a monitor that hears only zeros, or nothing at all, is
    // opened again; the frames of zeros it has heard so far, or the ticks it has been mute.
    int silentChecksLeft = 0;
    uint64_t zeroFrames = 0;
    bool heardSound = false;
    bool delivered = false;
    uint32_t mutedTicks = 0;
    // For the once-a-second check.
    uint64_t fragmentsSinceTick = 0;
    bool soundSinceTick = false;
    uint32_t quietTicks = 0;
    uint32_t reopens = 0;  // by that check, since it last delivered
  };
  enum class Asked { ServerInfo, AllSinkInputs, OneSinkInput, WatchedSinkInputs, Sink, Sinks };
  struct Lookup {
    Asked what;
    uint32_t sinkInput = kNoSink;
  };

  MonitorServer::Request ask(Asked what, uint32_t sinkInput = kNoSink);
  bool sent(MonitorServer::Request request, bool wasSent);
  void refresh(uint32_t sinkInput);
  void consider(const SinkInputState& input);
  void open(uint32_t sinkInput, Entry& entry, const SinkState& sink);
  void reopen(uint32_t sinkInput, Entry& entry);
  // Starts the checks of a monitor afresh: opened, or kept after a move.
  static void restartChecks(Entry& entry);
  // One of the checks after a move gave up on the monitor: says so, and opens it again.
  void retryAfterMove(uint32_t sinkInput, Entry& entry, const std::string& what, uint64_t ms);
  void closeMonitor(uint32_t sinkInput, Entry& entry);
  void forget(uint32_t sinkInput);
  void checkMutedMonitors();
  void watch(std::span<const SinkInputState> inputs);
  bool keepMovedMonitor(const SinkInputState& input, const SinkState& sink, Entry& entry);
  bool isMicrophone(const std::string& monitorSourceName) const;

  MonitorServer& server_;
  const uint32_t channels_;
  const uint32_t rate_;
  Listener& listener_;
  std::function<void(const std::string&)> debug_;
  std::string defaultSource_;
  std::map<uint32_t, Entry> entries_;                       // by sink input
  std::map<MonitorServer::MonitorId, uint32_t> monitorOf_;  // monitor → sink input
  std::map<MonitorServer::Request, Lookup> lookups_;
  std::map<uint32_t, SinkState> listedSinks_;  // as the last watch listed them
  MonitorServer::Request nextRequest_ = 1;
  MonitorServer::MonitorId nextMonitor_ = 1;
  uint64_t ticks_ = 0;
};

}  // namespace pavrel::audio
