#pragma once

#include <pulse/pulseaudio.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/monitor_server.h"
#include "pulse/pulse_connection.h"

namespace pavrel::pulse {

// The sound server as SinkInputMonitors sees it, over libpulse: lookups on the shared
// connection, and one monitor record stream per sink input (pa_stream_set_monitor_stream), each
// on a connection of its own. Everything here runs with the connection's lock held: the calls
// from their caller, the client's calls on the mainloop thread. Every answer and stream change
// signals the connection, so that a caller can wait() for the monitors to settle.
class PulseMonitorServer : public audio::MonitorServer {
 public:
  // `spec` must be float32 (native endian): what every monitor records in.
  PulseMonitorServer(PulseConnection& connection, const pa_sample_spec& spec);
  ~PulseMonitorServer() override;  // with the lock held
  PulseMonitorServer(const PulseMonitorServer&) = delete;
  PulseMonitorServer& operator=(const PulseMonitorServer&) = delete;

  // Where answers go; ticks start once it is set. Set once, before any request.
  void setClient(Client& client);

  bool ready() const override { return connection_.ready(); }
  bool askServerInfo(Request request) override;
  bool askSinkInputs(Request request) override;
  bool askSinkInput(Request request, uint32_t index) override;
  bool askSinks(Request request) override;
  bool askSink(Request request, uint32_t index) override;
  void cancelLookups() override;
  bool openMonitor(MonitorId monitor, uint32_t sinkInput, uint32_t monitorSource) override;
  void closeMonitor(MonitorId monitor) override;
  bool monitorsSettling() const override;

 private:
  struct Lookup;
  struct Monitor;

  Lookup& newLookup(Request request);
  bool start(Request request, pa_operation* (*send)(pa_context*, uint32_t, Lookup&),
             uint32_t index = 0);
  void finish(Lookup& lookup);
  void connectStream(Monitor& monitor);
  void fail(Monitor& monitor);
  void releaseClosed();

  static void onServerInfo(pa_context*, const pa_server_info* info, void* lookup);
  static void onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* lookup);
  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* lookup);
  static void onContextState(pa_context* context, void* monitor);
  static void onStreamState(pa_stream* stream, void* monitor);
  static void onStreamRead(pa_stream* stream, size_t readable, void* monitor);
  static void onTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self);
  static void onReleaseClosed(pa_mainloop_api* api, pa_defer_event* event, void* self);

  PulseConnection& connection_;
  const pa_sample_spec spec_;
  Client* client_ = nullptr;
  pa_time_event* ticker_ = nullptr;
  pa_defer_event* releaser_ = nullptr;
  std::map<MonitorId, std::unique_ptr<Monitor>> monitors_;
  // Closed ones, released on the next turn of the mainloop: a monitor may be closed from
  // inside its own read callback.
  std::vector<std::unique_ptr<Monitor>> closed_;
  std::list<Lookup> lookups_;  // after the monitors: cancelled first
};

}  // namespace pavrel::pulse
