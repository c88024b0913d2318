#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <list>
#include <map>
#include <span>
#include <string>

#include "pulse/pulse_connection.h"

namespace pavrel::pulse {

// One record stream per application stream that plays on the server: each records what its
// sink input plays (pa_stream_set_monitor_stream) from the monitor of whichever sink that is.
// So every application is heard on every device, and heard once: sound that a virtual sink
// (remap, filter, echo-cancel) or a combine sink passes on to other sinks travels there as the
// module's own sink inputs, which belong to no client and are left out. A sink whose monitor
// is the default source is a microphone in disguise (a virtual microphone that players feed),
// not an output: what plays there is left out too, as it reaches us through the microphone.
//
// Everything here runs with the connection's lock held: the calls below from their caller,
// the listener's calls on the mainloop thread.
class SinkInputMonitors {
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

  // `spec` must be float32 (native endian): what every monitor records in.
  SinkInputMonitors(PulseConnection& connection, const pa_sample_spec& spec, Listener& listener);
  ~SinkInputMonitors() = default;  // with the lock held
  SinkInputMonitors(const SinkInputMonitors&) = delete;
  SinkInputMonitors& operator=(const SinkInputMonitors&) = delete;

  // Looks at every sink input of the server, opening monitors for those that have none.
  void refreshAll();
  // Sink input and server events of the server's subscription.
  void handleEvent(pa_subscription_event_type_t type, uint32_t index);
  // Closes every monitor and forgets pending lookups: the connection went away.
  void closeAll();
  size_t count() const { return monitors_.size(); }
  // Whether a lookup is in flight or a stream still connecting; each change signals the
  // connection, so a caller can wait() until the monitors have settled.
  bool settling() const;

 private:
  struct Monitor {
    SinkInputMonitors* owner = nullptr;
    uint32_t sinkInput = PA_INVALID_INDEX;
    uint32_t sink = PA_INVALID_INDEX;
    uint32_t monitorSource = PA_INVALID_INDEX;
    std::string monitorSourceName;
    PulseContext context;  // a connection of its own (see open())
    PulseStream stream;    // released before its context
  };
  // A query in flight; owned here so that it is cancelled when the monitors go.
  struct Lookup {
    SinkInputMonitors* owner = nullptr;
    uint32_t sinkInput = PA_INVALID_INDEX;
    bool found = false;
    PulseOperation operation;
  };

  void listSinkInputs();
  void refresh(uint32_t sinkInput);
  void consider(const pa_sink_input_info& info);
  void open(uint32_t sinkInput, const pa_sink_info& sink);
  void connectStream(Monitor& monitor);
  void close(uint32_t sinkInput);
  Lookup& newLookup(uint32_t sinkInput);
  void finish(Lookup& lookup);

  static void onServerInfo(pa_context*, const pa_server_info* info, void* lookup);
  static void onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* lookup);
  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* lookup);
  static void onContextState(pa_context* context, void* monitor);
  static void onStreamState(pa_stream* stream, void* monitor);
  static void onStreamRead(pa_stream* stream, size_t, void* monitor);

  PulseConnection& connection_;
  const pa_sample_spec spec_;
  Listener& listener_;
  std::string defaultSource_;
  std::map<uint32_t, Monitor> monitors_;
  std::list<Lookup> lookups_;  // after the monitors: cancelled first
};

// Whether a sink input is an application's own stream rather than one a module made to pass
// sound on (those have no client).
bool isApplicationStream(const pa_sink_input_info& info);

}  // namespace pavrel::pulse
