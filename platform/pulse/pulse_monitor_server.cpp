#include "pulse/pulse_monitor_server.h"

#include <algorithm>

namespace pavrel::pulse {

namespace {

constexpr pa_usec_t kFragment = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kTick = 100 * PA_USEC_PER_MSEC;
constexpr const char* kStreamName = "Pavrel System Audio";

timeval inOneTick() {
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, kTick);
  return when;
}

}  // namespace

// A query in flight; owned here so that it is cancelled when the server goes. Entries of a
// listing are collected until its end, then handed on at once.
struct PulseMonitorServer::Lookup {
  PulseMonitorServer* owner = nullptr;
  Request request = 0;
  PulseOperation operation;
  std::vector<audio::SinkInputState> inputs;
  std::vector<audio::SinkState> sinks;
};

struct PulseMonitorServer::Monitor {
  PulseMonitorServer* owner = nullptr;
  MonitorId id = 0;
  uint32_t sinkInput = PA_INVALID_INDEX;
  uint32_t monitorSource = PA_INVALID_INDEX;
  bool closed = false;
  PulseContext context;  // a connection of its own (see openMonitor())
  PulseStream stream;    // released before its context
};

PulseMonitorServer::PulseMonitorServer(PulseConnection& connection, const pa_sample_spec& spec)
    : connection_(connection), spec_(spec) {}

PulseMonitorServer::~PulseMonitorServer() {
  if (ticker_) connection_.api()->time_free(ticker_);
  if (releaser_) connection_.api()->defer_free(releaser_);
}

void PulseMonitorServer::setClient(Client& client) {
  client_ = &client;
  pa_mainloop_api* api = connection_.api();
  const timeval when = inOneTick();
  ticker_ = api->time_new(api, &when, onTick, this);
  releaser_ = api->defer_new(api, onReleaseClosed, this);
  api->defer_enable(releaser_, 0);
}

PulseMonitorServer::Lookup& PulseMonitorServer::newLookup(Request request) {
  return lookups_.emplace_back(Lookup{this, request, nullptr, {}, {}});
}

bool PulseMonitorServer::start(Request request,
                               pa_operation* (*send)(pa_context*, uint32_t, Lookup&),
                               uint32_t index) {
  Lookup& lookup = newLookup(request);
  lookup.operation.reset(send(connection_.context(), index, lookup));
  if (lookup.operation) return true;
  // Not sent: the connection is going, and its loss is handled as a whole.
  lookups_.pop_back();
  return false;
}

void PulseMonitorServer::finish(Lookup& lookup) {
  lookups_.remove_if([&](const Lookup& candidate) { return &candidate == &lookup; });
  connection_.signal();
}

bool PulseMonitorServer::askServerInfo(Request request) {
  return start(request, [](pa_context* context, uint32_t, Lookup& lookup) {
    return pa_context_get_server_info(context, onServerInfo, &lookup);
  });
}

bool PulseMonitorServer::askSinkInputs(Request request) {
  return start(request, [](pa_context* context, uint32_t, Lookup& lookup) {
    return pa_context_get_sink_input_info_list(context, onSinkInputInfo, &lookup);
  });
}

bool PulseMonitorServer::askSinkInput(Request request, uint32_t index) {
  return start(
      request,
      [](pa_context* context, uint32_t which, Lookup& lookup) {
        return pa_context_get_sink_input_info(context, which, onSinkInputInfo, &lookup);
      },
      index);
}

bool PulseMonitorServer::askSinks(Request request) {
  return start(request, [](pa_context* context, uint32_t, Lookup& lookup) {
    return pa_context_get_sink_info_list(context, onSinkInfo, &lookup);
  });
}

bool PulseMonitorServer::askSink(Request request, uint32_t index) {
  return start(
      request,
      [](pa_context* context, uint32_t which, Lookup& lookup) {
        return pa_context_get_sink_info_by_index(context, which, onSinkInfo, &lookup);
      },
      index);
}

void PulseMonitorServer::cancelLookups() {
  lookups_.clear();
}

bool PulseMonitorServer::openMonitor(MonitorId id, uint32_t sinkInput, uint32_t monitorSource) {
  auto monitor = std::make_unique<Monitor>();
  monitor->owner = this;
  monitor->id = id;
  monitor->sinkInput = sinkInput;
  monitor->monitorSource = monitorSource;
  // Each monitor gets a connection of its own, on the same mainloop: PipeWire's pulse server
  // (0.3.65) delivers several record streams of one client in stalls of up to a second, while
  // a client with one stream gets every fragment on time.
  monitor->context = newContext(connection_.api(), connection_.identity());
  if (!monitor->context) return false;
  pa_context_set_state_callback(monitor->context.get(), onContextState, monitor.get());
  if (pa_context_connect(monitor->context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return false;
  }
  monitors_[id] = std::move(monitor);
  return true;
}

void PulseMonitorServer::closeMonitor(MonitorId id) {
  const auto found = monitors_.find(id);
  if (found == monitors_.end()) return;
  Monitor& monitor = *found->second;
  // Silent from now on; released once whatever callback is running has returned.
  monitor.closed = true;
  pa_context_set_state_callback(monitor.context.get(), nullptr, nullptr);
  if (monitor.stream) {
    pa_stream_set_state_callback(monitor.stream.get(), nullptr, nullptr);
    pa_stream_set_read_callback(monitor.stream.get(), nullptr, nullptr);
  }
  closed_.push_back(std::move(found->second));
  monitors_.erase(found);
  if (releaser_) {
    connection_.api()->defer_enable(releaser_, 1);
  } else {
    releaseClosed();
  }
}

bool PulseMonitorServer::monitorsSettling() const {
  return std::any_of(monitors_.begin(), monitors_.end(), [](const auto& entry) {
    const Monitor& monitor = *entry.second;
    if (!monitor.stream)
      return PA_CONTEXT_IS_GOOD(pa_context_get_state(monitor.context.get())) != 0;
    return pa_stream_get_state(monitor.stream.get()) == PA_STREAM_CREATING;
  });
}

void PulseMonitorServer::connectStream(Monitor& monitor) {
  pa_channel_map map;
  pa_channel_map_init_auto(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
  // Passive on PipeWire (PulseAudio ignores the key): the monitor only listens in on its
  // player and never keeps the player's part of the graph running. Left active, it holds the
  // player in a graph of its own while the player moves, and PipeWire 0.3.65 now and then puts
  // a player that moves to a sink of fewer channels (a headset switching to its headset profile)
  // into an error state for good: that application falls silent.
  const PulseProplist props(pa_proplist_new());
  pa_proplist_sets(props.get(), "node.passive", "true");
  monitor.stream.reset(
      pa_stream_new_with_proplist(monitor.context.get(), kStreamName, &spec_, &map, props.get()));
  pa_stream* stream = monitor.stream.get();
  if (!stream || pa_stream_set_monitor_stream(stream, monitor.sinkInput) < 0) {
    fail(monitor);
    return;
  }
  pa_stream_set_state_callback(stream, onStreamState, &monitor);
  pa_stream_set_read_callback(stream, onStreamRead, &monitor);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragment, &spec_));
  // Stays on this sink's monitor (a moved player gets a new one), and never keeps an idle
  // sink from suspending: only what plays matters.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  const std::string device = std::to_string(monitor.monitorSource);
  if (pa_stream_connect_record(stream, device.c_str(), &attr, flags) < 0) {
    fail(monitor);
    return;
  }
  client_->monitorStarted(monitor.id);
}

void PulseMonitorServer::fail(Monitor& monitor) {
  // The client closes it in answer.
  client_->monitorFailed(monitor.id);
}

void PulseMonitorServer::releaseClosed() {
  closed_.clear();
}

void PulseMonitorServer::onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto& lookup = *static_cast<Lookup*>(userdata);
  PulseMonitorServer& self = *lookup.owner;
  const std::string source = info && info->default_source_name ? info->default_source_name : "";
  const Request request = lookup.request;
  self.finish(lookup);
  self.client_->answeredServerInfo(request, source);
}

void PulseMonitorServer::onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol,
                                         void* userdata) {
  auto& lookup = *static_cast<Lookup*>(userdata);
  if (eol == 0 && info) {
    // A module's own stream (remap, combine, loopback) belongs to no client.
    lookup.inputs.push_back(
        {info->index, info->sink, info->client != PA_INVALID_INDEX, info->corked != 0});
    return;
  }
  PulseMonitorServer& self = *lookup.owner;
  const Request request = lookup.request;
  const auto inputs = std::move(lookup.inputs);
  self.finish(lookup);
  self.client_->answeredSinkInputs(request, inputs);
}

void PulseMonitorServer::onSinkInfo(pa_context*, const pa_sink_info* info, int eol,
                                    void* userdata) {
  auto& lookup = *static_cast<Lookup*>(userdata);
  if (eol == 0 && info) {
    lookup.sinks.push_back({info->index, info->monitor_source,
                            info->monitor_source_name ? info->monitor_source_name : "",
                            info->state == PA_SINK_RUNNING});
    return;
  }
  PulseMonitorServer& self = *lookup.owner;
  const Request request = lookup.request;
  const auto sinks = std::move(lookup.sinks);
  self.finish(lookup);
  self.client_->answeredSinks(request, sinks);
}

void PulseMonitorServer::onContextState(pa_context* context, void* userdata) {
  auto& monitor = *static_cast<Monitor*>(userdata);
  PulseMonitorServer& self = *monitor.owner;
  self.connection_.signal();
  const auto state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY && !monitor.stream) {
    self.connectStream(monitor);
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    // Lost (the server went away, or dropped this client): asked again, as a killed stream.
    self.fail(monitor);
  }
}

void PulseMonitorServer::onStreamState(pa_stream* stream, void* userdata) {
  auto& monitor = *static_cast<Monitor*>(userdata);
  monitor.owner->connection_.signal();
  // Killed: its player moved to another sink (the server ends monitors then) or went away.
  if (pa_stream_get_state(stream) == PA_STREAM_FAILED) monitor.owner->fail(monitor);
}

void PulseMonitorServer::onStreamRead(pa_stream* stream, size_t readable, void* userdata) {
  auto& monitor = *static_cast<Monitor*>(userdata);
  readFragments(
      stream, readable, monitor.owner->spec_.channels, [&](const audio::AudioBuffer& buffer) {
        // Closed by the client in answer to an earlier fragment: the rest is dropped.
        if (monitor.closed) return;
        monitor.owner->client_->monitorPlayed(monitor.id, {static_cast<const float*>(buffer.data),
                                                           buffer.dataByteSize / sizeof(float)});
      });
}

void PulseMonitorServer::onTick(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                                void* userdata) {
  auto& self = *static_cast<PulseMonitorServer*>(userdata);
  const timeval when = inOneTick();
  api->time_restart(event, &when);
  self.client_->tick();
}

void PulseMonitorServer::onReleaseClosed(pa_mainloop_api* api, pa_defer_event* event,
                                         void* userdata) {
  api->defer_enable(event, 0);
  static_cast<PulseMonitorServer*>(userdata)->releaseClosed();
}

}  // namespace pavrel::pulse
