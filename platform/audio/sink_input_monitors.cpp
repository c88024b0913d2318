#include "audio/sink_input_monitors.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace pavrel::audio {

namespace {

// After a move, a monitor that has heard only zeros for this long is opened again, and again
// after twice as long, up to kSilentChecks times: long enough for a player that moved in the
// middle of a pause, short enough that a broken link costs a fraction of a second.
constexpr uint64_t kFirstSilentCheckMs = 150;
constexpr int kSilentChecks = 4;
// The same for a monitor that delivers nothing at all after a move, in the server's ticks
// (100 ms): long enough for a monitor to connect on a busy machine.
constexpr uint32_t kFirstMuteCheckTicks = 3;
// The sinks and sink inputs are listed every this many ticks: once a second.
constexpr uint32_t kTicksPerWatch = 10;
// The once-a-second check opens a monitor that delivers nothing again after 2 s, then after
// 4, 8 ... 64 s while it still delivers nothing: a player the server calls playing but that
// writes nothing is not worth a line every second.
constexpr uint32_t kMaxBackoffShift = 5;

bool anySound(std::span<const float> frames) {
  return std::any_of(frames.begin(), frames.end(), [](float sample) { return sample != 0.0f; });
}

}  // namespace

SinkInputMonitors::SinkInputMonitors(MonitorServer& server, uint32_t channels, uint32_t rate,
                                     Listener& listener,
                                     std::function<void(const std::string&)> debug)
    : server_(server),
      channels_(channels),
      rate_(rate),
      listener_(listener),
      debug_(std::move(debug)) {}

SinkInputMonitors::~SinkInputMonitors() {
  server_.cancelLookups();
  for (const auto& [monitor, sinkInput] : monitorOf_) server_.closeMonitor(monitor);
}

void SinkInputMonitors::refreshAll() {
  // The default source first: it tells which sink is a microphone.
  if (!server_.ready()) return;
  const auto request = ask(Asked::ServerInfo);
  sent(request, server_.askServerInfo(request));
}

void SinkInputMonitors::sinkInputChanged(uint32_t index) {
  refresh(index);
}

void SinkInputMonitors::sinkInputRemoved(uint32_t index) {
  forget(index);
}

void SinkInputMonitors::serverChanged() {
  refreshAll();
}

void SinkInputMonitors::closeAll() {
  server_.cancelLookups();
  lookups_.clear();
  while (!entries_.empty()) forget(entries_.begin()->first);
}

bool SinkInputMonitors::settling() const {
  return !lookups_.empty() || server_.monitorsSettling();
}

MonitorServer::Request SinkInputMonitors::ask(Asked what, uint32_t sinkInput) {
  const MonitorServer::Request request = nextRequest_++;
  lookups_[request] = Lookup{what, sinkInput};
  return request;
}

bool SinkInputMonitors::sent(MonitorServer::Request request, bool wasSent) {
  // Not sent: the connection is going, and its loss closes everything anyway.
  if (!wasSent) lookups_.erase(request);
  return wasSent;
}

void SinkInputMonitors::refresh(uint32_t sinkInput) {
  if (!server_.ready()) return;
  const auto request = ask(Asked::OneSinkInput, sinkInput);
  sent(request, server_.askSinkInput(request, sinkInput));
}

void SinkInputMonitors::answeredServerInfo(MonitorServer::Request request,
                                           const std::string& defaultSource) {
  if (!lookups_.erase(request)) return;
  if (defaultSource != defaultSource_) {
    // Another microphone: the sink whose monitor it is stops being an output, and every sink
    // input left without a monitor is looked at again by the listing below (one that played on
    // the former microphone's sink comes back). The others play on untouched.
    defaultSource_ = defaultSource;
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& entry = it->second;
      if (entry.monitor && isMicrophone(entry.monitorSourceName)) {
        closeMonitor(it->first, entry);
      } else if (!entry.monitor && !entry.lookup) {
        it = entries_.erase(it);
        continue;
      }
      ++it;
    }
  }
  const auto list = ask(Asked::AllSinkInputs);
  sent(list, server_.askSinkInputs(list));
}

void SinkInputMonitors::answeredSinkInputs(MonitorServer::Request request,
                                           std::span<const SinkInputState> inputs) {
  const auto found = lookups_.find(request);
  if (found == lookups_.end()) return;
  const Lookup lookup = found->second;
  lookups_.erase(found);
  if (lookup.what == Asked::WatchedSinkInputs) {
    watch(inputs);
    return;
  }
  for (const SinkInputState& input : inputs) consider(input);
  // Asked for one sink input and told of none: it is gone.
  if (lookup.what == Asked::OneSinkInput && inputs.empty()) forget(lookup.sinkInput);
}

void SinkInputMonitors::consider(const SinkInputState& input) {
  if (!input.application) {
    forget(input.index);
    return;
  }
  const auto found = entries_.find(input.index);
  if (found != entries_.end()) {
    found->second.corked = input.corked;
    // Monitored there already, about to be, or left out there: nothing new.
    if (found->second.sink == input.sink) return;
    closeMonitor(input.index, found->second);
  }
  const bool moved = found != entries_.end();
  // A new lookup replaces any the entry waited for: the answer to the old one, when it comes,
  // changes nothing.
  Entry& entry = entries_[input.index];
  entry = Entry{};
  entry.sink = input.sink;
  entry.corked = input.corked;
  entry.silentChecksLeft = moved ? kSilentChecks : 0;
  // Between two sinks: its next change tells where it went.
  if (input.sink == kNoSink) return;
  entry.lookup = ask(Asked::Sink, input.index);
  if (!sent(entry.lookup, server_.askSink(entry.lookup, input.sink))) entry.lookup = 0;
}

void SinkInputMonitors::answeredSinks(MonitorServer::Request request,
                                      std::span<const SinkState> sinks) {
  const auto found = lookups_.find(request);
  if (found == lookups_.end()) return;
  const Lookup lookup = found->second;
  lookups_.erase(found);
  if (lookup.what == Asked::Sinks) {
    listedSinks_.clear();
    for (const SinkState& sink : sinks) listedSinks_[sink.index] = sink;
    return;
  }
  const auto entry = entries_.find(lookup.sinkInput);
  // Only the lookup the entry waits for may open it; any other answer is out of date.
  if (entry == entries_.end() || entry->second.lookup != request) return;
  entry->second.lookup = 0;
  // The sink went away meanwhile: the server moves the sink input on, and says so.
  if (sinks.empty() || sinks.front().index != entry->second.sink) return;
  const SinkState& sink = sinks.front();
  entry->second.monitorSourceName = sink.monitorSourceName;
  if (isMicrophone(sink.monitorSourceName)) return;
  open(lookup.sinkInput, entry->second, sink);
}

void SinkInputMonitors::open(uint32_t sinkInput, Entry& entry, const SinkState& sink) {
  entry.monitor = nextMonitor_++;
  entry.monitorSourceName = sink.monitorSourceName;
  restartChecks(entry);
  monitorOf_[entry.monitor] = sinkInput;
  if (!server_.openMonitor(entry.monitor, sinkInput, sink.monitorSource)) {
    monitorOf_.erase(entry.monitor);
    entry.monitor = 0;
    entry.monitorSource = 0;
    return;
  }
  entry.monitorSource = sink.monitorSource;
}

void SinkInputMonitors::reopen(uint32_t sinkInput, Entry& entry) {
  const SinkState sink{entry.sink, entry.monitorSource, entry.monitorSourceName, true};
  closeMonitor(sinkInput, entry);
  open(sinkInput, entry, sink);
}

void SinkInputMonitors::closeMonitor(uint32_t sinkInput, Entry& entry) {
  if (!entry.monitor) return;
  server_.closeMonitor(entry.monitor);
  monitorOf_.erase(entry.monitor);
  entry.monitor = 0;
  listener_.closed(sinkInput);
}

void SinkInputMonitors::forget(uint32_t sinkInput) {
  const auto found = entries_.find(sinkInput);
  if (found == entries_.end()) return;
  closeMonitor(sinkInput, found->second);
  entries_.erase(found);
}

void SinkInputMonitors::monitorStarted(MonitorServer::MonitorId monitor) {
  if (const auto found = monitorOf_.find(monitor); found != monitorOf_.end()) {
    listener_.opened(found->second);
  }
}

void SinkInputMonitors::monitorPlayed(MonitorServer::MonitorId monitor,
                                      std::span<const float> frames) {
  const auto found = monitorOf_.find(monitor);
  if (found == monitorOf_.end()) return;
  const uint32_t sinkInput = found->second;
  listener_.played(sinkInput, frames);
  Entry& entry = entries_.at(sinkInput);
  entry.delivered = true;
  ++entry.fragmentsSinceTick;
  const bool checkingZeros = !entry.heardSound && entry.silentChecksLeft > 0;
  // Scanned only while the answer is still unknown: once per tick for the watch, and after a
  // move until the monitor hears sound.
  if (entry.soundSinceTick && !checkingZeros) return;
  const bool sound = anySound(frames);
  entry.soundSinceTick |= sound;
  if (!checkingZeros) return;
  if (sound) {
    entry.heardSound = true;
    entry.silentChecksLeft = 0;
    return;
  }
  entry.zeroFrames += frames.size() / channels_;
  const int shift = kSilentChecks - entry.silentChecksLeft;
  const uint64_t limitMs = kFirstSilentCheckMs << shift;
  if (entry.corked || entry.zeroFrames * 1000 < limitMs * rate_) return;
  retryAfterMove(sinkInput, entry, "heard only zeros", limitMs);
}

void SinkInputMonitors::monitorFailed(MonitorServer::MonitorId monitor) {
  const auto found = monitorOf_.find(monitor);
  if (found == monitorOf_.end()) return;
  const uint32_t sinkInput = found->second;
  Entry& entry = entries_.at(sinkInput);
  closeMonitor(sinkInput, entry);
  // Ended by the server: its player moved to another sink (the server ends monitors then) or
  // went away. Whatever sink the answer names, it is opened there as after a move.
  entry.sink = kNoSink;
  entry.lookup = 0;
  refresh(sinkInput);
}

void SinkInputMonitors::tick() {
  checkMutedMonitors();
  if (++ticks_ % kTicksPerWatch != 0 || !server_.ready()) return;
  // The sinks first, so that their states are known when the sink inputs are looked at.
  const auto sinks = ask(Asked::Sinks);
  if (!sent(sinks, server_.askSinks(sinks))) return;
  const auto inputs = ask(Asked::WatchedSinkInputs);
  sent(inputs, server_.askSinkInputs(inputs));
}

void SinkInputMonitors::checkMutedMonitors() {
  for (auto& [sinkInput, entry] : entries_) {
    if (!entry.monitor || entry.silentChecksLeft == 0 || entry.delivered || entry.corked) {
      continue;
    }
    const uint32_t limit = kFirstMuteCheckTicks << (kSilentChecks - entry.silentChecksLeft);
    if (++entry.mutedTicks < limit) continue;
    retryAfterMove(sinkInput, entry, "delivered nothing", limit * 100);
  }
}

void SinkInputMonitors::watch(std::span<const SinkInputState> inputs) {
  for (const SinkInputState& input : inputs) {
    const auto sink = listedSinks_.find(input.sink);
    const bool playing = input.application && !input.corked && sink != listedSinks_.end() &&
                         sink->second.running && !isMicrophone(sink->second.monitorSourceName);
    const auto found = entries_.find(input.index);
    const std::string name = "PAVREL_DEBUG: system mix: sink input " + std::to_string(input.index) +
                             " plays on sink " + std::to_string(input.sink);
    if (found != entries_.end() && found->second.sink != input.sink && playing &&
        keepMovedMonitor(input, sink->second, found->second)) {
      continue;
    }
    if (found == entries_.end() || found->second.sink != input.sink) {
      // Moved or new without an event that said so yet; the event will find it done.
      if (playing && found == entries_.end()) debug_(name + " without a monitor; opening one");
      consider(input);
      continue;
    }
    Entry& entry = found->second;
    entry.corked = input.corked;
    const uint64_t fragments = std::exchange(entry.fragmentsSinceTick, 0);
    entry.soundSinceTick = false;
    if (!playing || entry.lookup) {
      entry.quietTicks = 0;
      continue;
    }
    if (!entry.monitor) {
      debug_(name + " without a monitor; opening one");
      forget(input.index);
      consider(input);
      continue;
    }
    if (fragments > 0) {
      entry.quietTicks = 0;
      entry.reopens = 0;
      continue;
    }
    // A monitor opened just before the last tick may not have delivered by then: two quiet
    // ticks in a row are over a second of nothing.
    const uint32_t patience = 2u << std::min(entry.reopens, kMaxBackoffShift);
    if (++entry.quietTicks < patience) continue;
    debug_(name + " but its monitor delivered nothing for over " +
           std::to_string(entry.quietTicks - 1) + " s; opening it again");
    ++entry.reopens;
    entry.quietTicks = 0;
    reopen(input.index, entry);
  }
}

bool SinkInputMonitors::keepMovedMonitor(const SinkInputState& input, const SinkState& sink,
                                         Entry& entry) {
  // PipeWire moves a player to a new default sink without an event, and its monitor moves
  // along with it. One that still delivers sound is kept: a new one would start a moment later,
  // and what plays meanwhile would be lost. It is checked as after any move: zeros alone, or
  // nothing at all, and it is opened again.
  if (!entry.monitor || entry.lookup || !entry.soundSinceTick) return false;
  debug_("PAVREL_DEBUG: system mix: sink input " + std::to_string(input.index) + " moved to sink " +
         std::to_string(input.sink) + " unannounced; its monitor came along");
  entry.sink = input.sink;
  entry.corked = input.corked;
  entry.monitorSource = sink.monitorSource;
  entry.monitorSourceName = sink.monitorSourceName;
  entry.silentChecksLeft = kSilentChecks;
  restartChecks(entry);
  return true;
}

void SinkInputMonitors::restartChecks(Entry& entry) {
  entry.zeroFrames = 0;
  entry.heardSound = false;
  entry.delivered = false;
  entry.mutedTicks = 0;
  entry.fragmentsSinceTick = 0;
  entry.soundSinceTick = false;
  entry.quietTicks = 0;
}

void SinkInputMonitors::retryAfterMove(uint32_t sinkInput, Entry& entry, const std::string& what,
                                       uint64_t ms) {
  --entry.silentChecksLeft;
  debug_("PAVREL_DEBUG: system mix: sink input " + std::to_string(sinkInput) + " moved to sink " +
         std::to_string(entry.sink) + " and its monitor " + what + " for " + std::to_string(ms) +
         " ms; opening it again");
  reopen(sinkInput, entry);
}

bool SinkInputMonitors::isMicrophone(const std::string& monitorSourceName) const {
  return !monitorSourceName.empty() && monitorSourceName == defaultSource_;
}

}  // namespace pavrel::audio
