#include "audio/sink_input_monitors.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "testing/fake_monitor_server.h"

namespace pavrel::audio {
namespace {

constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 48000;

// What the mix is told: which sink inputs have an open monitor now.
class OpenInputs : public SinkInputMonitors::Listener {
 public:
  std::multiset<uint32_t> open;
  void opened(uint32_t sinkInput) override { open.insert(sinkInput); }
  void played(uint32_t, std::span<const float>) override {}
  void closed(uint32_t sinkInput) override {
    if (const auto found = open.find(sinkInput); found != open.end()) open.erase(found);
  }
};

// A server with two outputs and the microphone's sink, and the monitors on it.
struct Rig {
  Rig() {
    server.addSink(1, "speakers");
    server.addSink(2, "headset");
    server.addSink(3, "micsink");
    server.defaultSource = "micsink.monitor";
    server.client = &monitors;
    monitors.refreshAll();
    server.answerAll();
  }

  // One step of a script: a change of the server's state, an event, or an answer.
  void run(const std::string& step) {
    std::istringstream words(step);
    std::string verb, what;
    words >> verb >> what;
    const auto number = [](const std::string& text) {
      return text == "-" ? kNoSink : static_cast<uint32_t>(std::stoul(text));
    };
    uint32_t where = 0;
    if (verb == "play" || verb == "pass") {
      words >> where;
      server.sinkInputs[number(what)] = {number(what), where, verb == "play", false};
    } else if (verb == "move") {
      std::string to;
      words >> to;
      server.sinkInputs[number(what)].sink = number(to);
    } else if (verb == "quit") {
      server.sinkInputs.erase(number(what));
    } else if (verb == "sink") {
      server.addSink(number(what), "sink" + what);
    } else if (verb == "unsink") {
      server.sinks.erase(number(what));
    } else if (verb == "changed") {
      monitors.sinkInputChanged(number(what));
    } else if (verb == "removed") {
      monitors.sinkInputRemoved(number(what));
    } else if (verb == "fail") {
      monitors.monitorFailed(server.monitorOf(number(what)));
    } else if (verb == "mic") {
      server.defaultSource = what;
      monitors.serverChanged();
    } else if (verb == "answer") {
      ASSERT_TRUE(what == "last" ? server.answer(server.pending.size() - 1) : server.answer())
          << "nothing to answer at " << step;
    } else {
      FAIL() << "unknown step " << step;
    }
  }

  // Every application stream on a sink that is not the microphone's, once, on that sink's
  // monitor; nothing else.
  void expectEveryPlayerMonitoredOnce() {
    std::multiset<uint32_t> expected;
    for (const auto& [index, input] : server.sinkInputs) {
      const auto sink = server.sinks.find(input.sink);
      if (!input.application || sink == server.sinks.end()) continue;
      if (sink->second.monitorSourceName == server.defaultSource) continue;
      expected.insert(index);
      const auto monitor = server.monitorOf(index);
      ASSERT_NE(monitor, 0u) << "sink input " << index << " is not monitored";
      EXPECT_EQ(server.open.at(monitor).monitorSource, sink->second.monitorSource);
    }
    std::multiset<uint32_t> monitored;
    for (const auto& [id, monitor] : server.open) monitored.insert(monitor.sinkInput);
    EXPECT_EQ(monitored, expected);
    EXPECT_EQ(listener.open, expected);
    EXPECT_FALSE(monitors.settling());
  }

  // A second of the server's ticks, which ends in a listing of the sinks and sink inputs, and
  // the answers to it.
  void watch() {
    for (int i = 0; i < 10; ++i) monitors.tick();
    server.answerAll();
  }

  // Runs `steps`, then answers everything.
  void runAll(const std::vector<std::string>& steps) {
    for (const auto& step : steps) {
      run(step);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  testing::FakeMonitorServer server;
  OpenInputs listener;
  std::vector<std::string> debugLines;
  SinkInputMonitors monitors{server, kChannels, kRate, listener,
                             [this](const std::string& line) { debugLines.push_back(line); }};
};

// However the server's events and answers interleave, once it has answered everything each
// player has one monitor, on the sink it plays on now.
TEST(SinkInputMonitors, EveryPlayerEndsUpMonitoredOnItsSinkWhateverTheOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"a new player", {"play 5 1", "changed 5"}},
      {"moved while its sink is looked up",
       {"play 5 1", "changed 5", "answer", "move 5 2", "changed 5"}},
      {"two lookups in flight; the first one's sink goes before it is answered",
       {"play 5 1", "changed 5", "changed 5", "answer", "move 5 2", "unsink 1", "answer",
        "answer"}},
      {"the same, answers last first",
       {"play 5 1", "changed 5", "changed 5", "answer", "move 5 2", "unsink 1", "answer",
        "answer last", "answer"}},
      {"between two sinks, then on another",
       {"play 5 1", "changed 5", "answer", "answer", "move 5 -", "changed 5", "answer", "move 5 2",
        "changed 5"}},
      {"between two sinks while its sink is looked up",
       {"play 5 1", "changed 5", "answer", "move 5 -", "changed 5", "answer", "move 5 2",
        "changed 5"}},
      {"a sink replaced by another in the same moment, the monitor killed first",
       {"play 5 1", "changed 5", "answer", "answer", "sink 4", "move 5 4", "unsink 1", "fail 5",
        "changed 5"}},
      {"its monitor killed while the move's lookup is in flight",
       {"play 5 1", "changed 5", "answer", "answer", "move 5 2", "changed 5", "fail 5"}},
      {"gone while its sink is looked up",
       {"play 5 1", "changed 5", "answer", "quit 5", "removed 5"}},
      {"gone before the lookup of it is answered", {"play 5 1", "changed 5", "quit 5"}},
      {"moved to the microphone's sink and back",
       {"play 5 1", "changed 5", "answer", "answer", "move 5 3", "changed 5", "answer", "answer",
        "move 5 2", "changed 5"}},
      {"left out on the microphone's sink until another microphone is chosen",
       {"play 5 3", "changed 5", "answer", "answer", "mic sink9.monitor"}},
      {"a module's own stream is never monitored",
       {"pass 6 1", "changed 6", "play 5 2", "changed 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.runAll(c.steps);
    if (HasFatalFailure()) return;
    rig.server.answerAll();
    rig.expectEveryPlayerMonitoredOnce();
    EXPECT_TRUE(rig.debugLines.empty()) << rig.debugLines.front();
  }
}

// Answers to lookups the monitors no longer wait for (the connection was lost, or they were
// superseded) change nothing.
TEST(SinkInputMonitors, AnswersNoLongerAwaitedChangeNothing) {
  Rig rig;
  auto& server = rig.server;
  auto& monitors = rig.monitors;
  rig.runAll({"play 5 1", "changed 5"});
  const auto stale = server.pending.front().request;
  monitors.closeAll();
  EXPECT_TRUE(server.pending.empty());
  const SinkInputState input{5, 1, true, false};
  monitors.answeredSinkInputs(stale, {&input, 1});
  const SinkState sink{1, 101, "speakers.monitor", true};
  monitors.answeredSinks(stale, {&sink, 1});
  EXPECT_TRUE(server.open.empty());
  EXPECT_FALSE(monitors.settling());
}

std::vector<float> frames(double ms, float value) {
  return std::vector<float>(static_cast<size_t>(ms * kRate / 1000) * kChannels, value);
}

// A monitor opened after its player moved that hears only zeros is opened again, after 150 ms,
// then 300 ms, at most four times, and not once it has heard sound; one that did not follow a
// move is left alone.
TEST(SinkInputMonitors, AMovedPlayersMonitorThatHearsOnlyZerosIsOpenedAgain) {
  Rig rig;
  auto& server = rig.server;
  auto& monitors = rig.monitors;
  auto& debugLines = rig.debugLines;
  rig.runAll({"play 5 1", "changed 5", "answer", "answer", "play 6 1", "changed 6", "answer",
              "answer", "move 5 2", "changed 5", "answer", "answer"});
  const auto first = server.monitorOf(5);
  monitors.monitorPlayed(first, frames(140, 0.0f));
  monitors.monitorPlayed(server.monitorOf(6), frames(2000, 0.0f));
  EXPECT_EQ(server.monitorOf(5), first);
  monitors.monitorPlayed(first, frames(10, 0.0f));
  const auto second = server.monitorOf(5);
  EXPECT_NE(second, first);
  ASSERT_EQ(debugLines.size(), 1u);
  EXPECT_EQ(debugLines[0],
            "PAVREL_DEBUG: system mix: sink input 5 moved to sink 2 and its monitor heard only "
            "zeros for 150 ms; opening it again");

  monitors.monitorPlayed(second, frames(290, 0.0f));
  EXPECT_EQ(server.monitorOf(5), second);
  monitors.monitorPlayed(second, frames(10, 0.0f));
  const auto third = server.monitorOf(5);
  EXPECT_NE(third, second);
  monitors.monitorPlayed(third, frames(10, 0.5f));
  monitors.monitorPlayed(third, frames(5000, 0.0f));
  EXPECT_EQ(server.monitorOf(5), third);
  EXPECT_EQ(debugLines.size(), 2u);
  rig.expectEveryPlayerMonitoredOnce();
}

TEST(SinkInputMonitors, AMovedPlayerThatStaysSilentIsOpenedAgainFourTimesAtMost) {
  Rig rig;
  rig.runAll(
      {"play 5 1", "changed 5", "answer", "answer", "move 5 2", "changed 5", "answer", "answer"});
  // 150 + 300 + 600 + 1200 ms, then never again.
  for (int i = 0; i < 40; ++i) {
    rig.monitors.monitorPlayed(rig.server.monitorOf(5), frames(100, 0.0f));
  }
  EXPECT_EQ(rig.debugLines.size(), 4u);
  rig.expectEveryPlayerMonitoredOnce();
}

// Once a second the playing sink inputs are listed: a player the bookkeeping lost gets a
// monitor, and one whose monitor delivers nothing for over a second gets a new one, then after
// 2, 4 ... s of nothing more; a corked player, or one on a sink that is not running, is left
// alone.
TEST(SinkInputMonitors, TheWatchReopensMonitorsOfPlayersThatDeliverNothing) {
  Rig rig;
  auto& server = rig.server;
  auto& monitors = rig.monitors;
  auto& debugLines = rig.debugLines;
  rig.runAll({"play 5 1", "changed 5", "answer", "answer", "play 6 2", "changed 6", "answer",
              "answer", "play 7 1"});
  server.sinkInputs[6].corked = true;
  // 7 delivers all along; 5 never does.
  const auto tick = [&] {
    monitors.monitorPlayed(server.monitorOf(7), frames(10, 0.1f));
    rig.watch();
  };
  tick();  // 7 had no event: it is found without a monitor
  ASSERT_EQ(debugLines.size(), 1u);
  EXPECT_EQ(
      debugLines[0],
      "PAVREL_DEBUG: system mix: sink input 7 plays on sink 1 without a monitor; opening one");
  const auto first = server.monitorOf(5);
  const auto corked = server.monitorOf(6);
  tick();
  EXPECT_NE(server.monitorOf(5), first);
  EXPECT_EQ(server.monitorOf(6), corked);
  ASSERT_EQ(debugLines.size(), 2u);
  EXPECT_EQ(debugLines[1],
            "PAVREL_DEBUG: system mix: sink input 5 plays on sink 1 but its monitor delivered "
            "nothing for over 1 s; opening it again");
  // Then only after 4 quiet ticks (over 3 s).
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(debugLines.size(), 2u);
  tick();
  ASSERT_EQ(debugLines.size(), 3u);
  EXPECT_NE(debugLines[2].find("nothing for over 3 s"), std::string::npos) << debugLines[2];

  // Its sink stops running: nothing is playing there.
  server.sinks[1].running = false;
  for (int i = 0; i < 20; ++i) tick();
  EXPECT_EQ(debugLines.size(), 3u);
  rig.expectEveryPlayerMonitoredOnce();
}

// PipeWire moves players to a new default sink without an event, and their monitors along with
// them. The watch finds the move: a monitor that delivered sound since the last listing is kept
// (a new one would lose what plays while it starts), then checked as after any move; one that
// did not is opened again on the new sink at once.
TEST(SinkInputMonitors, AMonitorThatCameAlongWithAnUnannouncedMoveIsKeptWhileItPlays) {
  Rig rig;
  auto& server = rig.server;
  auto& monitors = rig.monitors;
  auto& debugLines = rig.debugLines;
  rig.runAll({"play 5 1", "changed 5", "answer", "answer", "play 6 1", "changed 6", "answer",
              "answer", "play 7 1", "changed 7", "answer", "answer"});
  const auto moveUnannounced = [&](uint32_t sinkInput) {
    server.sinkInputs[sinkInput].sink = 2;
    server.open[server.monitorOf(sinkInput)].monitorSource = server.sinks[2].monitorSource;
  };
  const auto five = server.monitorOf(5), six = server.monitorOf(6), seven = server.monitorOf(7);
  monitors.monitorPlayed(five, frames(10, 0.5f));
  monitors.monitorPlayed(six, frames(10, 0.5f));
  monitors.monitorPlayed(seven, frames(10, 0.0f));
  moveUnannounced(5);
  moveUnannounced(6);
  moveUnannounced(7);
  rig.watch();
  EXPECT_EQ(server.monitorOf(5), five);
  EXPECT_EQ(server.monitorOf(6), six);
  EXPECT_NE(server.monitorOf(7), seven);
  EXPECT_EQ(server.open.at(server.monitorOf(7)).monitorSource, server.sinks[2].monitorSource);
  ASSERT_EQ(debugLines.size(), 2u);
  EXPECT_EQ(debugLines[0],
            "PAVREL_DEBUG: system mix: sink input 5 moved to sink 2 unannounced; its monitor "
            "came along");
  rig.expectEveryPlayerMonitoredOnce();

  // Then 5 hears only zeros, 6 nothing at all: each is opened again on the new sink.
  monitors.monitorPlayed(five, frames(160, 0.0f));
  monitors.monitorPlayed(server.monitorOf(7), frames(10, 0.5f));
  EXPECT_NE(server.monitorOf(5), five);
  for (int i = 0; i < 3; ++i) monitors.tick();
  EXPECT_NE(server.monitorOf(6), six);
  ASSERT_EQ(debugLines.size(), 4u) << ::testing::PrintToString(debugLines);
  EXPECT_EQ(debugLines[3],
            "PAVREL_DEBUG: system mix: sink input 6 moved to sink 2 and its monitor delivered "
            "nothing for 300 ms; opening it again");
  rig.expectEveryPlayerMonitoredOnce();
}

// A monitor opened after its player moved that delivers nothing at all is opened again after
// 300 ms, then 600 ms, and not once it has delivered; one that did not follow a move, or whose
// player is paused, is left alone.
TEST(SinkInputMonitors, AMovedPlayersMonitorThatDeliversNothingIsOpenedAgain) {
  Rig rig;
  auto& server = rig.server;
  auto& monitors = rig.monitors;
  rig.runAll({"play 5 1", "changed 5", "answer", "answer", "play 6 1", "changed 6", "answer",
              "answer", "move 5 2", "changed 5", "answer", "answer", "move 6 2"});
  server.sinkInputs[6].corked = true;
  rig.runAll({"changed 6", "answer", "answer", "play 7 1", "changed 7", "answer", "answer"});
  const auto first = server.monitorOf(5), paused = server.monitorOf(6);
  const auto unmoved = server.monitorOf(7);
  monitors.tick();
  monitors.tick();
  EXPECT_EQ(server.monitorOf(5), first);
  monitors.tick();
  const auto second = server.monitorOf(5);
  EXPECT_NE(second, first);
  ASSERT_EQ(rig.debugLines.size(), 1u);
  EXPECT_EQ(rig.debugLines[0],
            "PAVREL_DEBUG: system mix: sink input 5 moved to sink 2 and its monitor delivered "
            "nothing for 300 ms; opening it again");
  for (int i = 0; i < 5; ++i) monitors.tick();
  EXPECT_EQ(server.monitorOf(5), second);
  monitors.tick();
  const auto third = server.monitorOf(5);
  EXPECT_NE(third, second);
  monitors.monitorPlayed(third, frames(10, 0.5f));
  rig.watch();
  EXPECT_EQ(server.monitorOf(5), third);
  EXPECT_EQ(server.monitorOf(6), paused);
  EXPECT_EQ(server.monitorOf(7), unmoved);
  EXPECT_EQ(rig.debugLines.size(), 2u);
  rig.expectEveryPlayerMonitoredOnce();
}

}  // namespace
}  // namespace pavrel::audio
