#include "pulse/sink_input_monitors.h"

#include <algorithm>
#include <string>
#include <vector>

namespace pavrel::pulse {

namespace {

constexpr pa_usec_t kFragment = 10 * PA_USEC_PER_MSEC;
constexpr const char* kStreamName = "Pavrel System Audio";

}  // namespace

bool isApplicationStream(const pa_sink_input_info& info) {
  return info.client != PA_INVALID_INDEX;
}

SinkInputMonitors::SinkInputMonitors(PulseConnection& connection, const pa_sample_spec& spec,
                                     Listener& listener)
    : connection_(connection), spec_(spec), listener_(listener) {}

void SinkInputMonitors::refreshAll() {
  // The default source first: it tells which sink is a microphone.
  if (!connection_.ready()) return;
  Lookup& lookup = newLookup(PA_INVALID_INDEX);
  lookup.operation.reset(pa_context_get_server_info(connection_.context(), onServerInfo, &lookup));
  if (!lookup.operation) finish(lookup);
}

void SinkInputMonitors::listSinkInputs() {
  Lookup& lookup = newLookup(PA_INVALID_INDEX);
  lookup.operation.reset(
      pa_context_get_sink_input_info_list(connection_.context(), onSinkInputInfo, &lookup));
  if (!lookup.operation) finish(lookup);
}

void SinkInputMonitors::handleEvent(pa_subscription_event_type_t type, uint32_t index) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    refreshAll();
    return;
  }
  if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
    close(index);
  } else {
    // New, or changed: perhaps moved to another sink, which ends its monitor.
    refresh(index);
  }
}

void SinkInputMonitors::closeAll() {
  lookups_.clear();
  while (!monitors_.empty()) close(monitors_.begin()->first);
}

bool SinkInputMonitors::settling() const {
  if (!lookups_.empty()) return true;
  return std::any_of(monitors_.begin(), monitors_.end(), [](const auto& entry) {
    const Monitor& monitor = entry.second;
    if (monitor.context && !monitor.stream) {
      return PA_CONTEXT_IS_GOOD(pa_context_get_state(monitor.context.get())) != 0;
    }
    return !monitor.stream || pa_stream_get_state(monitor.stream.get()) == PA_STREAM_CREATING;
  });
}

void SinkInputMonitors::refresh(uint32_t sinkInput) {
  if (!connection_.ready()) return;
  Lookup& lookup = newLookup(sinkInput);
  lookup.operation.reset(
      pa_context_get_sink_input_info(connection_.context(), sinkInput, onSinkInputInfo, &lookup));
  if (!lookup.operation) finish(lookup);
}

void SinkInputMonitors::consider(const pa_sink_input_info& info) {
  if (!isApplicationStream(info)) {
    close(info.index);
    return;
  }
  const auto found = monitors_.find(info.index);
  if (found != monitors_.end() && found->second.sink == info.sink &&
      (!found->second.stream ||
       PA_STREAM_IS_GOOD(pa_stream_get_state(found->second.stream.get())))) {
    return;  // recording it already, or about to
  }
  close(info.index);
  // Held without a stream until the sink's monitor is known, so that the events that follow
  // a new player do not open it twice.
  Monitor& held = monitors_[info.index];
  held.owner = this;
  held.sinkInput = info.index;
  held.sink = info.sink;
  Lookup& lookup = newLookup(info.index);
  lookup.operation.reset(
      pa_context_get_sink_info_by_index(connection_.context(), info.sink, onSinkInfo, &lookup));
  if (!lookup.operation) {
    finish(lookup);
    monitors_.erase(info.index);
  }
}

void SinkInputMonitors::open(uint32_t sinkInput, const pa_sink_info& sink) {
  const auto found = monitors_.find(sinkInput);
  // Gone, moved on, or opened meanwhile: a later lookup takes care of it.
  if (found == monitors_.end() || found->second.sink != sink.index || found->second.context) {
    return;
  }
  Monitor& monitor = found->second;
  monitor.monitorSource = sink.monitor_source;
  monitor.monitorSourceName = sink.monitor_source_name ? sink.monitor_source_name : "";
  // Each monitor gets a connection of its own, on the same mainloop: PipeWire's pulse server
  // (0.3.65) delivers several record streams of one client in stalls of up to a second, while
  // a client with one stream gets every fragment on time.
  monitor.context = newContext(connection_.api(), connection_.identity());
  if (!monitor.context) {
    monitors_.erase(found);
    return;
  }
  pa_context_set_state_callback(monitor.context.get(), onContextState, &monitor);
  if (pa_context_connect(monitor.context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    monitors_.erase(found);
  }
}

void SinkInputMonitors::connectStream(Monitor& monitor) {
  pa_channel_map map;
  pa_channel_map_init_auto(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
  monitor.stream.reset(pa_stream_new(monitor.context.get(), kStreamName, &spec_, &map));
  pa_stream* stream = monitor.stream.get();
  if (!stream || pa_stream_set_monitor_stream(stream, monitor.sinkInput) < 0) {
    close(monitor.sinkInput);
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
    close(monitor.sinkInput);
    return;
  }
  listener_.opened(monitor.sinkInput);
}

void SinkInputMonitors::close(uint32_t sinkInput) {
  const auto found = monitors_.find(sinkInput);
  if (found == monitors_.end()) return;
  monitors_.erase(found);
  listener_.closed(sinkInput);
}

SinkInputMonitors::Lookup& SinkInputMonitors::newLookup(uint32_t sinkInput) {
  return lookups_.emplace_back(Lookup{this, sinkInput, false, nullptr});
}

void SinkInputMonitors::finish(Lookup& lookup) {
  lookups_.remove_if([&](const Lookup& candidate) { return &candidate == &lookup; });
  connection_.signal();
}

void SinkInputMonitors::onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto& lookup = *static_cast<Lookup*>(userdata);
  SinkInputMonitors& self = *lookup.owner;
  const std::string source = info && info->default_source_name ? info->default_source_name : "";
  if (source != self.defaultSource_) {
    // Another microphone: the sink whose monitor it is stops being an output (the listing
    // below brings back a sink that was left out before). The others play on untouched.
    self.defaultSource_ = source;
    std::vector<uint32_t> leaving;
    for (const auto& [index, monitor] : self.monitors_) {
      if (!source.empty() && monitor.monitorSourceName == source) leaving.push_back(index);
    }
    for (const uint32_t index : leaving) self.close(index);
  }
  self.finish(lookup);
  self.listSinkInputs();
}

void SinkInputMonitors::onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol,
                                        void* userdata) {
  auto& lookup = *static_cast<Lookup*>(userdata);
  SinkInputMonitors& self = *lookup.owner;
  if (eol == 0 && info) {
    lookup.found = true;
    self.consider(*info);
    return;
  }
  // End of the answer. Asked for one sink input and told of none: it is gone.
  if (!lookup.found && lookup.sinkInput != PA_INVALID_INDEX) self.close(lookup.sinkInput);
  self.finish(lookup);
}

void SinkInputMonitors::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto& lookup = *static_cast<Lookup*>(userdata);
  SinkInputMonitors& self = *lookup.owner;
  if (eol == 0 && info) {
    const bool microphone =
        info->monitor_source_name && self.defaultSource_ == info->monitor_source_name;
    lookup.found = !microphone;
    if (!microphone) self.open(lookup.sinkInput, *info);
    return;
  }
  // No such sink (any more): forget the place held for it, unless a stream got there.
  const auto found = self.monitors_.find(lookup.sinkInput);
  if (!lookup.found && found != self.monitors_.end() && !found->second.context) {
    self.monitors_.erase(found);
  }
  self.finish(lookup);
}

void SinkInputMonitors::onContextState(pa_context* context, void* userdata) {
  auto& monitor = *static_cast<Monitor*>(userdata);
  SinkInputMonitors& self = *monitor.owner;
  self.connection_.signal();
  const auto state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY && !monitor.stream) {
    self.connectStream(monitor);
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    // Lost (the server went away, or dropped this client): ask again, as for a killed stream.
    const uint32_t sinkInput = monitor.sinkInput;
    self.close(sinkInput);
    if (self.connection_.ready()) self.refresh(sinkInput);
  }
}

void SinkInputMonitors::onStreamState(pa_stream* stream, void* userdata) {
  auto& monitor = *static_cast<Monitor*>(userdata);
  monitor.owner->connection_.signal();
  if (pa_stream_get_state(stream) != PA_STREAM_FAILED) return;
  // Killed: its player moved to another sink (the server ends monitors then) or went away.
  // Ask again: a moved player gets a monitor on its new sink.
  SinkInputMonitors& self = *monitor.owner;
  const uint32_t sinkInput = monitor.sinkInput;
  self.close(sinkInput);
  self.refresh(sinkInput);
}

void SinkInputMonitors::onStreamRead(pa_stream* stream, size_t readable, void* userdata) {
  auto& monitor = *static_cast<Monitor*>(userdata);
  readFragments(
      stream, readable, monitor.owner->spec_.channels, [&](const audio::AudioBuffer& buffer) {
        monitor.owner->listener_.played(
            monitor.sinkInput, {static_cast<const float*>(buffer.data), buffer.dataByteSize / 4});
      });
}

}  // namespace pavrel::pulse
