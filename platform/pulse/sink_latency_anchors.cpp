/*
 * Keeps one corked low-latency record stream per sink, keyed by the sink's index. Sinks already
 * present come in through refreshAll() and later ones through handleEvent(); both start a lookup
 * that onSinkInfo() answers by calling anchor(). Finished lookups and stream state changes signal
 * the connection, so that a waiter can look at settling() again.
 */
#include "pulse/sink_latency_anchors.h"

#include <algorithm>
#include <string>

namespace pavrel::pulse {

namespace {

constexpr pa_usec_t kLatency = 10 * PA_USEC_PER_MSEC;

}  // namespace

void SinkLatencyAnchors::refreshAll() {
  if (!connection_.ready()) return;
  // The query takes the list node's address as its user data, so the node comes first and must
  // stay put, which std::list guarantees. A request that could not be sent gets no callback to
  // remove it, hence the pop below.
  Lookup& lookup = lookups_.emplace_back(Lookup{this, nullptr});
  lookup.operation.reset(pa_context_get_sink_info_list(connection_.context(), onSinkInfo, &lookup));
  if (!lookup.operation) lookups_.pop_back();
}

bool SinkLatencyAnchors::settling() const {
  // A stream that failed counts as settled, so it cannot hold a waiter up.
  return !lookups_.empty() || std::any_of(anchors_.begin(), anchors_.end(), [](const auto& entry) {
    return pa_stream_get_state(entry.second.get()) == PA_STREAM_CREATING;
  });
}

void SinkLatencyAnchors::handleEvent(pa_subscription_event_type_t type, uint32_t index) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK) return;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    anchors_.erase(index);
  } else if (kind == PA_SUBSCRIPTION_EVENT_NEW && connection_.ready()) {
    Lookup& lookup = lookups_.emplace_back(Lookup{this, nullptr});
    lookup.operation.reset(
        pa_context_get_sink_info_by_index(connection_.context(), index, onSinkInfo, &lookup));
    if (!lookup.operation) lookups_.pop_back();
  }
}

void SinkLatencyAnchors::closeAll() {
  lookups_.clear();
  anchors_.clear();
}

void SinkLatencyAnchors::anchor(uint32_t sink, uint32_t monitorSource) {
  // A sink may be reported by both the full list and its own event; the first report wins.
  if (anchors_.count(sink)) return;
  // The smallest format there is: the anchor never records a byte.
  const pa_sample_spec spec{PA_SAMPLE_U8, 8000, 1};
  PulseStream stream(pa_stream_new(connection_.context(), "Pavrel System Audio", &spec, nullptr));
  if (!stream) return;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // 10 ms of 8000 one-byte samples a second is 80 bytes. With PA_STREAM_ADJUST_LATENCY the server
  // fits the device's latency to this size.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kLatency, &spec));
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                     PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  const std::string device = std::to_string(monitorSource);
  pa_stream_set_state_callback(stream.get(), onStreamState, this);
  if (pa_stream_connect_record(stream.get(), device.c_str(), &attr, flags) < 0) return;
  anchors_[sink] = std::move(stream);
}

void SinkLatencyAnchors::onSinkInfo(pa_context*, const pa_sink_info* info, int eol,
                                    void* userdata) {
  auto& lookup = *static_cast<Lookup*>(userdata);
  SinkLatencyAnchors& self = *lookup.owner;
  if (eol == 0 && info) {
    self.anchor(info->index, info->monitor_source);
    return;
  }
  // A nonzero eol means the end of the answer or an error. The lookup is gone after this line, so
  // only `self` may be used from here on.
  self.lookups_.remove_if([&](const Lookup& candidate) { return &candidate == &lookup; });
  self.connection_.signal();
}

void SinkLatencyAnchors::onStreamState(pa_stream*, void* userdata) {
  static_cast<SinkLatencyAnchors*>(userdata)->connection_.signal();
}

}  // namespace pavrel::pulse
