#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "audio/monitor_server.h"

namespace pavrel::testing {

// A sound server whose state a test sets and whose lookups wait until the test answers them,
// one at a time and in any order; each answer tells the state at the moment it is given, as a
// real server's does. Monitors are only recorded: the test makes them play or fail.
class FakeMonitorServer : public audio::MonitorServer {
 public:
  struct Pending {
    std::string what;  // "server", "sink-inputs", "sink-input", "sinks", "sink"
    Request request = 0;
    uint32_t index = 0;
  };
  struct OpenMonitor {
    uint32_t sinkInput = 0;
    uint32_t monitorSource = 0;
  };

  std::map<uint32_t, audio::SinkInputState> sinkInputs;
  std::map<uint32_t, audio::SinkState> sinks;
  std::string defaultSource;
  bool isReady = true;
  std::vector<Pending> pending;           // sent, not answered yet, oldest first
  std::map<MonitorId, OpenMonitor> open;  // monitors open now
  Client* client = nullptr;

  // A sink whose monitor source has the index 100 + its own.
  void addSink(uint32_t index, const std::string& name, bool running = true) {
    sinks[index] = {index, 100 + index, name + ".monitor", running};
  }

  // Answers the lookup at `position` among the pending ones; false when there is none.
  bool answer(size_t position = 0) {
    if (position >= pending.size()) return false;
    const Pending asked = pending[position];
    pending.erase(pending.begin() + static_cast<long>(position));
    if (asked.what == "server") {
      client->answeredServerInfo(asked.request, defaultSource);
    } else if (asked.what == "sink-inputs" || asked.what == "sink-input") {
      std::vector<audio::SinkInputState> found;
      for (const auto& [index, input] : sinkInputs) {
        if (asked.what == "sink-inputs" || index == asked.index) found.push_back(input);
      }
      client->answeredSinkInputs(asked.request, found);
    } else {
      std::vector<audio::SinkState> found;
      for (const auto& [index, sink] : sinks) {
        if (asked.what == "sinks" || index == asked.index) found.push_back(sink);
      }
      client->answeredSinks(asked.request, found);
    }
    return true;
  }
  void answerAll() {
    while (answer()) {
    }
  }

  // The open monitor of `sinkInput`, or 0.
  MonitorId monitorOf(uint32_t sinkInput) const {
    const auto found = std::find_if(open.begin(), open.end(), [&](const auto& entry) {
      return entry.second.sinkInput == sinkInput;
    });
    return found == open.end() ? 0 : found->first;
  }

  bool ready() const override { return isReady; }
  bool askServerInfo(Request request) override { return send("server", request, 0); }
  bool askSinkInputs(Request request) override { return send("sink-inputs", request, 0); }
  bool askSinkInput(Request request, uint32_t index) override {
    return send("sink-input", request, index);
  }
  bool askSinks(Request request) override { return send("sinks", request, 0); }
  bool askSink(Request request, uint32_t index) override { return send("sink", request, index); }
  void cancelLookups() override { pending.clear(); }
  bool openMonitor(MonitorId monitor, uint32_t sinkInput, uint32_t monitorSource) override {
    open[monitor] = {sinkInput, monitorSource};
    client->monitorStarted(monitor);
    return true;
  }
  void closeMonitor(MonitorId monitor) override { open.erase(monitor); }
  bool monitorsSettling() const override { return false; }

 private:
  bool send(const char* what, Request request, uint32_t index) {
    if (!isReady) return false;
    pending.push_back({what, request, index});
    return true;
  }
};

}  // namespace pavrel::testing
