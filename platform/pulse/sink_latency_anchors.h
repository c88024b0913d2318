#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <list>
#include <map>

#include "pulse/pulse_connection.h"

namespace pavrel::pulse {

// A corked record stream on every sink's monitor that asks for low latency and records
// nothing. PulseAudio renders a sink as far ahead as its streams allow, up to two seconds for
// a player that asks for nothing, and a monitor of one player only hears what is rendered
// after it opened: without an anchor the first second or two of a new player would be lost.
// With one, every sink renders in 10 ms steps from the start. The anchors never keep an idle
// sink awake.
//
// Everything here runs with the connection's lock held.
class SinkLatencyAnchors {
 public:
  explicit SinkLatencyAnchors(PulseConnection& connection) : connection_(connection) {}
  ~SinkLatencyAnchors() { closeAll(); }  // with the lock held
  SinkLatencyAnchors(const SinkLatencyAnchors&) = delete;
  SinkLatencyAnchors& operator=(const SinkLatencyAnchors&) = delete;

  // Anchors every sink of the server.
  void refreshAll();
  // Sink events of the server's subscription.
  void handleEvent(pa_subscription_event_type_t type, uint32_t index);
  void closeAll();
  size_t count() const { return anchors_.size(); }
  // Whether a lookup is in flight or an anchor still connecting (see SinkInputMonitors).
  bool settling() const;

 private:
  void anchor(uint32_t sink, uint32_t monitorSource);
  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* lookup);
  static void onStreamState(pa_stream*, void* self);

  PulseConnection& connection_;
  std::map<uint32_t, PulseStream> anchors_;  // by sink
  // Queries in flight, owned here so that they are cancelled when the anchors go.
  struct Lookup {
    SinkLatencyAnchors* owner = nullptr;
    PulseOperation operation;
  };
  std::list<Lookup> lookups_;
};

}  // namespace pavrel::pulse
