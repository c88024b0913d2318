// PavrelMeetingDetect against a private sound server: the processes that play and record show
// up with their pids and flags and go away when they end; without a server the lines keep
// coming, and the detector recovers by itself once one starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "sandboxed_client.h"
#include "sound_server.h"

namespace pavrel::e2e {
namespace {

// The most that each single wait or command may take, not a budget for a whole test.
constexpr auto kLimit = milliseconds(10000);

// Splits the output into one JSON value per finished line. A tail without its newline is left out,
// since the detector may still be writing it: two full lines and half a third give two values.
// With exceptions off, a line that does not parse becomes a discarded value and keeps its place,
// so indexes here match line numbers in the output.
std::vector<nlohmann::json> snapshots(std::string_view out) {
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.push_back(nlohmann::json::parse(out.substr(start, end - start), nullptr, false));
  }
  return lines;
}

// Waits for a snapshot line, written after `after` lines, for which `match` holds.
std::optional<nlohmann::json> waitForSnapshot(
    RunningProgram& detector, size_t after,
    const std::function<bool(const nlohmann::json&)>& match) {
  // The result of the wait itself is not needed: `found` stays empty when the time runs out. The
  // lines are parsed afresh on each call, and `after` counts from the first of them, so a caller
  // passes a count taken earlier with snapshots().
  std::optional<nlohmann::json> found;
  detector.waitForOutput(
      [&](std::string_view out) {
        const auto lines = snapshots(out);
        for (size_t i = after; i < lines.size(); ++i) {
          if (match(lines[i])) {
            found = lines[i];
            return true;
          }
        }
        return false;
      },
      kLimit);
  return found;
}

// The process's first entry in the snapshot, or nullopt. A line without "audio" counts as an empty
// list, and an entry without a pid reads as -1, which no real process has, so such entries never
// match.
std::optional<nlohmann::json> entryFor(const nlohmann::json& snapshot, pid_t pid) {
  for (const auto& entry : snapshot.value("audio", nlohmann::json::array())) {
    if (entry.value("pid", -1) == pid) return entry;
  }
  return std::nullopt;
}

// `env` is taken by value: the interval is set in the copy, and the caller's environment can go on
// to serve the sound clients unchanged.
std::unique_ptr<RunningProgram> startDetector(Environment env, const std::string& intervalMs) {
  env["PAVREL_DETECT_INTERVAL_MS"] = intervalMs;
  return std::make_unique<RunningProgram>(
      RunningProgram::Options{{PAVREL_MEETING_DETECT_BIN}, env, "/dev/null"});
}

// Serves pacat and parec alike, as they share these options. `more` goes last, so a file to play
// can end it; /dev/zero never runs out, which keeps a player's stream open until the player is
// stopped.
std::unique_ptr<RunningProgram> startClient(const Environment& env, const char* program,
                                            std::vector<std::string> more) {
  std::vector<std::string> argv{program,          "--raw",        "--latency-msec=50",
                                "--format=s16le", "--rate=48000", "--channels=1"};
  argv.insert(argv.end(), more.begin(), more.end());
  return std::make_unique<RunningProgram>(RunningProgram::Options{argv, env, "/dev/null"});
}

class MeetingDetect : public SoundServerTest {};

TEST_P(MeetingDetect, ListsWhoPlaysAndRecordsAndForgetsThemWhenTheyEnd) {
  auto detector = startDetector(server().clientEnvironment(), "500");
  const Environment& env = server().clientEnvironment();
  auto player = startClient(env, "pacat", {"--device=speakers", "/dev/zero"});
  auto recorder = startClient(env, "parec", {});  // the default source

  // The detector started before the clients, so its first lines may list neither or just one of
  // them. Only a line that holds both at once will do, and all the checks below then read that
  // same snapshot.
  const auto both = waitForSnapshot(*detector, 0, [&](const nlohmann::json& line) {
    return entryFor(line, player->pid()) && entryFor(line, recorder->pid());
  });
  ASSERT_TRUE(both) << detector->output() << detector->errorText();
  const auto played = *entryFor(*both, player->pid());
  const auto recorded = *entryFor(*both, recorder->pid());
  EXPECT_EQ(played["output"], true);
  EXPECT_EQ(played["input"], false);
  EXPECT_EQ(recorded["input"], true);
  EXPECT_EQ(recorded["output"], false);
  EXPECT_FALSE(played.value("bundle", "").empty()) << played;
  EXPECT_FALSE(recorded.value("bundle", "").empty()) << recorded;
  EXPECT_EQ((*both)["defaultInputRunning"], true);
  EXPECT_TRUE((*both)["t"].is_number_integer());

  player->sendSignal(SIGTERM);
  recorder->sendSignal(SIGTERM);
  ASSERT_TRUE(player->waitForExit(kLimit));
  ASSERT_TRUE(recorder->waitForExit(kLimit));
  const size_t seen = snapshots(detector->output()).size();
  const auto after = waitForSnapshot(*detector, seen, [&](const nlohmann::json& line) {
    return !entryFor(line, player->pid()) && !entryFor(line, recorder->pid());
  });
  ASSERT_TRUE(after) << detector->output();
  EXPECT_EQ((*after)["defaultInputRunning"], false);
  EXPECT_EQ(detector->errorText(), "");
}

// As on a desktop: two Flatpak apps (two programs, each pid 2 in its sandbox), a client in a
// plain pid namespace (pid 1 there), an ordinary one, and one that names a silent process as
// its own. Each is listed once, under the pid a host can look up, or under none.
TEST_P(MeetingDetect, ListsSandboxedAndLyingClientsUnderTheirHostPids) {
  if (const std::string why = sandboxUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const Environment& env = server().clientEnvironment();
  auto detector = startDetector(env, "500");
  const std::vector<std::string> play{"--raw", "--device=speakers", "/dev/zero"};
  auto recorderApp = startFlatpakLike(server().dir(), "org.example.Recorder", "recorder",
                                      "/usr/bin/pacat", {"--record", "--raw"}, env);
  auto playerApp =
      startFlatpakLike(server().dir(), "org.example.Player", "player", "/usr/bin/pacat", play, env);
  auto namespaced = startInPidNamespace({"pacat", "--raw", "--device=speakers", "/dev/zero"}, env);
  auto ordinary = startClient(env, "pacat", {"--device=speakers", "/dev/zero"});
  // Never opens a stream, so its pid can get into a snapshot only through the liar's claim.
  RunningProgram silent({{"sleep", "60"}, {}, "/dev/null"});
  Environment lying = env;
  // libpulse adds the properties in PULSE_PROP to those a client reports about itself, so this
  // pacat gives the sleeping process's pid as its own.
  lying["PULSE_PROP"] = "application.process.id=" + std::to_string(silent.pid());
  auto liar = startClient(lying, "pacat", {"--device=speakers", "/dev/zero"});

  // The programs started above are launchers; the client that plays or records is a process below
  // each. These are its pids as the host sees them, unlike the small ones it has inside its own
  // namespace.
  const auto recorder = descendantNamed(recorderApp->pid(), "recorder", kLimit);
  const auto player = descendantNamed(playerApp->pid(), "player", kLimit);
  const auto inner = descendantNamed(namespaced->pid(), "pacat", kLimit);
  ASSERT_TRUE(recorder && player && inner)
      << recorderApp->errorText() << playerApp->errorText() << namespaced->errorText();
  const std::vector<pid_t> hostPids{*recorder, *player, *inner, ordinary->pid()};
  const auto all = waitForSnapshot(*detector, 0, [&](const nlohmann::json& line) {
    for (const pid_t pid : hostPids) {
      if (!entryFor(line, pid)) return false;
    }
    // Four known pids plus the liar's entry make five. As all four were found by now, a total of
    // five also rules out a second entry for any of them. Their being found proves too that
    // "audio" exists, which operator[] on a const value requires.
    return line["audio"].size() == hostPids.size() + 1;
  });
  ASSERT_TRUE(all) << "recorder " << *recorder << ", player " << *player << ", namespaced "
                   << *inner << ", ordinary " << ordinary->pid() << ", liar " << liar->pid()
                   << ":\n"
                   << detector->output();

  const nlohmann::json& audio = (*all)["audio"];
  // Each client here either plays or records, so the output flag must be the opposite of `input`.
  // The ASSERT leaves only this lambda, so the remaining clients are still checked after a
  // failure.
  auto expect = [&](pid_t pid, bool input, const std::string& bundle) {
    const auto entry = entryFor(*all, pid);
    ASSERT_TRUE(entry) << pid;
    EXPECT_EQ((*entry)["input"], input) << *entry;
    EXPECT_EQ((*entry)["output"], !input) << *entry;
    EXPECT_EQ(entry->value("bundle", ""), bundle) << *entry;
  };
  expect(*recorder, true, "org.example.Recorder");
  expect(*player, false, "org.example.Player");
  expect(*inner, false, "pacat");
  expect(ordinary->pid(), false, "pacat");
  // The liar: once, playing, and without a pid, never as the silent process (nor as the host's
  // pid 1 or 2, which the sandboxed clients call themselves).
  int withoutPid = 0;
  for (const auto& entry : audio) {
    if (entry.contains("pid")) continue;
    ++withoutPid;
    EXPECT_EQ(entry["output"], true) << entry;
    EXPECT_EQ(entry.value("bundle", ""), "pacat") << entry;
  }
  EXPECT_EQ(withoutPid, 1) << audio;
  for (const pid_t never : {silent.pid(), pid_t{1}, pid_t{2}}) {
    EXPECT_FALSE(entryFor(*all, never)) << never << " in " << audio;
  }
  // A client names itself before it makes a stream, so no snapshot taken while they started
  // lists one playing or recording under no name.
  for (const auto& line : snapshots(detector->output())) {
    // A missing "bundle" reads as an empty string, so it fails here just as an empty name does.
    for (const auto& entry : line.value("audio", nlohmann::json::array())) {
      EXPECT_NE(entry.value("bundle", ""), "") << line;
    }
  }
  EXPECT_EQ(detector->errorText(), "");
}

PAVREL_ON_EVERY_SOUND_SERVER(MeetingDetect);

// Starts its server itself, once the detector runs.
class MeetingDetectServer : public ::testing::TestWithParam<ServerKind> {};

// The environment is asked for before any server runs, so that the detector, and later the player,
// look for the server in the same directory. One detector process lives through the whole test, so
// listing the player at the end shows that it connected without being started again.
TEST_P(MeetingDetectServer, KeepsReportingWithoutAServerAndRecoversWhenOneStarts) {
  if (const std::string why = serverUnavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  TemporaryDirectory dir;
  const RunningProgram::Options envCommand{
      {PAVREL_SOUND_SERVER_SCRIPT, "env", dir.path()}, {}, "/dev/null"};
  const CommandResult printed = runCommand(envCommand, kLimit);
  ASSERT_TRUE(printed.succeeded()) << printed.err;
  Environment env;
  std::istringstream lines(printed.out);
  for (std::string line; std::getline(lines, line);) {
    // Split at the first '=' only, so a value may hold more of them: "A=b=c" sets A to "b=c".
    // Lines without one are skipped.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }

  auto detector = startDetector(env, "500");
  // A second line shows that the detector goes on after a round in which it found no server.
  ASSERT_TRUE(detector->waitForOutput(
      [](std::string_view out) { return snapshots(out).size() >= 2; }, kLimit));
  for (const auto& line : snapshots(detector->output())) {
    EXPECT_EQ(line["audio"], nlohmann::json::array()) << line;
    EXPECT_EQ(line["defaultInputRunning"], false) << line;
  }

  const CommandResult started =
      runCommand({{PAVREL_SOUND_SERVER_SCRIPT, "start", dir.path(), "--owner",
                   std::to_string(getpid()), "--server", serverOption(GetParam())},
                  {},
                  "/dev/null"},
                 kLimit);
  ASSERT_TRUE(started.succeeded()) << started.err;
  auto player = startClient(env, "pacat", {"--device=speakers", "/dev/zero"});
  const auto listed = waitForSnapshot(*detector, 0, [&](const nlohmann::json& line) {
    return entryFor(line, player->pid()).has_value();
  });
  // EXPECT rather than ASSERT, so that the server is still stopped below when the player was never
  // listed.
  EXPECT_TRUE(listed) << detector->output();
  player.reset();
  runCommand({{PAVREL_SOUND_SERVER_SCRIPT, "stop", dir.path()}, {}, "/dev/null"}, kLimit);
}

PAVREL_ON_EVERY_SOUND_SERVER(MeetingDetectServer);

// No server can be reached here, so the gaps show the detector's own pace.
TEST(MeetingDetectTiming, WritesEveryIntervalAndEndsAtOnceOnSigterm) {
  TemporaryDirectory dir;
  auto detector = startDetector(unreachableServerEnvironment(dir.path()), "600");
  ASSERT_TRUE(detector->waitForOutput(
      [](std::string_view out) { return snapshots(out).size() >= 4; }, kLimit));
  const auto lines = snapshots(detector->output());
  for (size_t i = 1; i < lines.size(); ++i) {
    const int64_t gap = lines[i]["t"].get<int64_t>() - lines[i - 1]["t"].get<int64_t>();
    // Four lines give at least three gaps. None may be shorter than the interval, and each may run
    // over by less than 200 ms: stamps 650 apart pass, 850 apart fail.
    EXPECT_GE(gap, 600);
    EXPECT_LT(gap, 800);
  }

  // Well inside the pause after the fourth line.
  std::this_thread::sleep_for(milliseconds(200));
  const std::string before = detector->output();
  const auto sent = Clock::now();
  detector->sendSignal(SIGTERM);
  const auto exit = detector->waitForExit(kLimit);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  // About 400 ms of the 600 ms pause are left when the signal goes out, so a detector that slept
  // to the end of it would miss this limit.
  EXPECT_LT(took, milliseconds(100));
  // Output can still be in the pipe when the process has exited. Only after the streams end does
  // an unchanged output prove that nothing was written on the way out.
  ASSERT_TRUE(detector->waitForEndOfStreams(kLimit));
  EXPECT_EQ(detector->output(), before);
  // The last line was whole, not cut off partway.
  EXPECT_EQ(before.back(), '\n');
}

}  // namespace
}  // namespace pavrel::e2e
