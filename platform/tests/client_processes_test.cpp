/*
 * Checks the two steps that turn an audio server's clients into a list of processes.
 * resolveClients takes the pid a client claims and confirms it against /proc, here a table-made
 * FakeProcessView, or leaves it unknown. groupClientProcesses then merges clients by confirmed
 * pid, marks which processes record or play, and carries their ids over from the previous round.
 * The tests run the steps separately, with resolved clients written by hand for the grouping. Both
 * steps take earlier results as input, so several cases depend on what is passed in from before.
 */
#include "audio/client_processes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <sstream>

#include "audio/client_pid_resolution.h"

namespace pavrel::audio {
namespace {

// The client index of our own connection, which resolveClients leaves out of its result.
constexpr uint32_t kOwn = 50;
constexpr uint32_t kNoClient = std::numeric_limits<uint32_t>::max();  // PA_INVALID_INDEX

// Turns the list into one line of text, so a failed comparison can be read and order counts too. A
// process that plays and has no known pid gives "[10 pid ? out 'pacat'] ".
std::string describe(const std::vector<ClientProcess>& processes) {
  std::ostringstream text;
  for (const ClientProcess& p : processes) {
    text << "[" << p.id << " pid " << (p.pid ? std::to_string(*p.pid) : "?")
         << (p.input ? " in" : "") << (p.output ? " out" : "") << " '" << p.bundle << "'] ";
  }
  return text.str();
}

// Leaves the claimed pid and the server's app id empty, because grouping goes by the resolved
// `pid` beside them.
ResolvedClient client(uint32_t index, std::optional<int32_t> pid, std::string applicationId,
                      std::string binary = "", std::string sandboxApp = "") {
  return {{index, std::move(applicationId), std::move(binary), "", ""}, pid, std::move(sandboxApp)};
}

// The index is 0 for a known pid, so clients of the same process share one key.
ProcessKey byPid(int32_t pid) {
  return {pid, 0};
}
// Without a pid the client's own index tells it apart from the others.
ProcessKey byClient(uint32_t index) {
  return {std::nullopt, index};
}

TEST(GroupClientProcesses, GroupsClientsByResolvedPidAndKeepsTheirIds) {
  using Ids = std::map<ProcessKey, AudioObjectID>;
  struct Case {
    const char* name;
    std::vector<ResolvedClient> clients;
    // A stream holds its client's index and whether it is corked. Playback streams mark the
    // process as output, record streams as input.
    std::vector<ServerStream> playback;
    std::vector<ServerStream> record;
    // Ids from the previous round. An entry whose process no longer appears must be missing from
    // `ids` afterwards.
    Ids previous;
    std::vector<ClientProcess> expected;
    Ids ids;
    AudioObjectID nextId;
  };
  // Processes are expected in the order their first client appears, not by pid or id. In the last
  // case pid 200 comes first with the new id 10, followed by the known ids 7 and 8, and the next
  // free id is 11.
  const Case cases[] = {
      {"two clients of one pid: input of one, output of the other",
       {client(1, 100, "us.zoom.xos"), client(2, 100, "", "zoom")},
       {{2, false}},
       {{1, false}},
       {},
       {{10, 100, true, true, "us.zoom.xos"}},
       {{byPid(100), 10}},
       11},
      {"clients without a pid stay apart, even with the same claims and bundle",
       {client(1, std::nullopt, "", "pacat"), client(2, std::nullopt, "", "pacat")},
       {{1, false}},
       {{2, false}},
       {},
       {{10, std::nullopt, false, true, "pacat"}, {11, std::nullopt, true, false, "pacat"}},
       {{byClient(1), 10}, {byClient(2), 11}},
       12},
      {"corked streams are idle",
       {client(1, 100, "a")},
       {{1, false}},
       {{1, true}, {1, true}},
       {},
       {{10, 100, false, true, "a"}},
       {{byPid(100), 10}},
       11},
      {"streams of an unknown client are ignored",
       {client(1, 100, "a")},
       {{9, false}},
       {{kNoClient, false}},
       {},
       {{10, 100, false, false, "a"}},
       {{byPid(100), 10}},
       11},
      {"bundle: sandbox app id, else application.id, else the binary; first non-empty kept",
       {client(1, 100, "", "firefox"), client(2, 100, "org.mozilla.firefox"),
        client(3, 200, "", ""), client(4, 200, "", "chromium"),
        client(5, 300, "a.b", "bin", "org.example.Meeting"), client(6, std::nullopt, "", "", "")},
       {},
       {},
       {},
       {{10, 100, false, false, "firefox"},
        {11, 200, false, false, "chromium"},
        {12, 300, false, false, "org.example.Meeting"},
        {13, std::nullopt, false, false, ""}},
       {{byPid(100), 10}, {byPid(200), 11}, {byPid(300), 12}, {byClient(6), 13}},
       14},
      {"a process keeps its id, a new one gets the next, a gone one is forgotten",
       {client(1, 200, "new"), client(2, 100, "known"), client(3, std::nullopt, "apart")},
       {},
       {},
       {{byPid(100), 7}, {byPid(300), 9}, {byClient(3), 8}, {byClient(4), 6}},
       {{10, 200, false, false, "new"},
        {7, 100, false, false, "known"},
        {8, std::nullopt, false, false, "apart"}},
       {{byPid(100), 7}, {byPid(200), 10}, {byClient(3), 8}},
       11},
  };
  for (const Case& c : cases) {
    // 10 is the first free id in every case, so new processes count up from there.
    const ClientProcesses result =
        groupClientProcesses(c.clients, c.playback, c.record, c.previous, 10);
    EXPECT_EQ(describe(result.processes), describe(c.expected)) << c.name;
    EXPECT_EQ(result.ids, c.ids) << c.name;
    EXPECT_EQ(result.nextId, c.nextId) << c.name;
  }
}

// A /proc made of tables, counting what is asked of it.
class FakeProcessView : public ProcessView {
 public:
  struct Process {
    std::vector<int32_t> namespacePids;  // ours first
    std::string comm;
    std::string exe;
    std::string flatpakInfo;
    // The defaults describe an unconfined process in a login session, which gives no sandbox app
    // id.
    std::string appArmor = "unconfined\n";
    std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
    std::string state = "S (sleeping)";
  };
  std::map<int32_t, Process> processes;
  // The two counters let tests prove that an answer came without a look at /proc.
  int walks = 0;
  int reads = 0;

  // The first pid is the one seen from our namespace and becomes the key, so the list must not be
  // empty.
  void add(std::vector<int32_t> pids, std::string comm, std::string exe = "",
           std::string flatpakApp = "") {
    // The line break is stored with the name, as /proc gives it. The Status text below relies on
    // it to end its Name line.
    Process process{pids, comm + "\n", std::move(exe), ""};
    if (!flatpakApp.empty()) process.flatpakInfo = "[Application]\nname=" + flatpakApp + "\n";
    processes[pids.front()] = std::move(process);
  }

  // More than one pid means the process also has a number inside another namespace. Zombies are
  // listed as well, so telling them apart is left to the caller.
  std::vector<int32_t> processesOfOtherPidNamespaces() override {
    ++walks;
    std::vector<int32_t> pids;
    for (const auto& [pid, process] : processes) {
      if (process.namespacePids.size() > 1) pids.push_back(pid);
    }
    return pids;
  }

  // Failed reads are counted too. A pid missing from the table fails like a process that has
  // exited.
  Status read(int32_t pid, ProcFile file, std::string& text) override {
    ++reads;
    const auto found = processes.find(pid);
    if (found == processes.end()) return Error{"proc", ENOENT, "no such process"};
    const Process& p = found->second;
    // Process 701 with pid 2 inside gives "NSpid:", a tab, 701, a tab and 2: the outer number
    // first.
    std::string nspid = "NSpid:";
    for (const int32_t each : p.namespacePids) nspid += "\t" + std::to_string(each);
    switch (file) {
      case ProcFile::Status:
        text = "Name:\t" + p.comm + "Umask:\t0022\nState:\t" + p.state + "\n" + nspid +
               "\nNSpgid:\t1\n";
        return Status::success();
      case ProcFile::Comm:
        text = p.comm;
        return Status::success();
      case ProcFile::Exe:
        text = p.exe;
        // An empty exe stands for a link that cannot be read, as with the kernel thread and the
        // zombies in desktop().
        return p.exe.empty() ? Status(Error{"proc", ENOENT, "no exe"}) : Status::success();
      case ProcFile::FlatpakInfo:
        text = p.flatpakInfo;
        return p.flatpakInfo.empty() ? Status(Error{"proc", ENOENT, "none"}) : Status::success();
      case ProcFile::AppArmorLabel:
        text = p.appArmor;
        return Status::success();
      case ProcFile::Cgroup:
        text = p.cgroup;
        return Status::success();
    }
    return Error{"proc", EINVAL, "?"};
  }
};

// A desktop with ordinary, sandboxed and confined processes.
FakeProcessView desktop() {
  FakeProcessView view;
  view.add({1}, "systemd", "/usr/lib/systemd/systemd");
  view.add({2}, "kthreadd");
  view.add({500}, "pacat", "/usr/bin/pacat");
  view.add({501}, "parec", "/usr/bin/pacat");  // a link to pacat, under its own name
  view.add({600}, "sleep", "/usr/bin/sleep");
  // Two Flatpak apps (bwrap is pid 1 inside, the app pid 2) and a plain pid namespace.
  view.add({700, 1}, "bwrap", "/usr/bin/bwrap");
  view.add({701, 2}, "recorder", "/app/bin/recorder", "org.example.Recorder");
  view.add({800, 1}, "bwrap", "/usr/bin/bwrap");
  view.add({801, 2}, "player", "/app/bin/player", "org.example.Player");
  view.add({900, 1}, "pacat", "/usr/bin/pacat");
  // What an earlier one left: a namespace's init killed, not yet reaped, and so no candidate.
  view.add({890, 1}, "pacat");
  // 890 comes before 900 in the map, so a search for pid 1 running pacat meets the zombie first
  // and has to pass over it to find 900.
  view.processes[890].state = "Z (zombie)";
  view.add({610}, "pacat");
  view.processes[610].state = "Z (zombie)";
  // The same program in two sandboxes, the same pid inside; then a second install of it.
  view.add({1000, 3}, "chat", "/app/bin/chat", "org.example.Chat");
  view.add({1010, 3}, "chat", "/app/bin/chat", "org.example.Chat");
  view.add({1020, 3}, "chat", "/app/bin/chat", "org.example.ChatBeta");
  view.add({1100}, "zoom", "/snap/zoom-client/1/zoom/zoom");
  // The snap's name is the part between the first two dots, here zoom-client.
  view.processes[1100].appArmor = "snap.zoom-client.zoom-client (enforce)\n";
  view.add({1200}, "firefox", "/snap/firefox/2/usr/lib/firefox/firefox");
  // This process keeps the unconfined label, so its snap can be told from the scope name alone.
  view.processes[1200].cgroup =
      "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
      "snap.firefox.firefox-3d5e.scope\n";
  // Linux cuts comm to 15 bytes and adds " (deleted)" to the exe link once the file is gone. The
  // client's full binary name must match in spite of both.
  view.add({1300}, "meeting-client-", "/opt/meeting/meeting-client-desktop (deleted)");
  // A process of another namespace that calls itself 500, but runs something else.
  view.add({1400, 500}, "sh", "/usr/bin/sh");
  return view;
}

// The pid is text because it is a claim from the client's properties and need not be a number.
// application.id stays empty.
ServerClient serverClient(uint32_t index, std::string pid, std::string binary,
                          std::string portalApp = "") {
  return {index, "", std::move(binary), std::move(pid), std::move(portalApp)};
}

TEST(ResolveClients, ProvesEachClaimOrLeavesThePidUnknown) {
  struct Case {
    const char* name;
    ServerClient client;
    std::optional<int32_t> pid;
    std::string sandboxApp;
  };
  // A claim holds if that process runs the named binary; otherwise pids inside other namespaces
  // are considered. Pid 2 is kthreadd outside, and 701 and 801 inside, where the binary decides.
  // Three sandboxes have a chat with pid 3: ChatBeta singles out 1020, while Chat still fits 1000
  // and 1010, so the pid stays unknown but the app id is kept. 4294967797 would wrap to 501 in 32
  // bits, which is a pacat, so it must be refused and not cut.
  const Case cases[] = {
      {"an ordinary client", serverClient(1, "500", "pacat"), 500, ""},
      {"a link's name as comm, the binary as exe", serverClient(1, "501", "pacat"), 501, ""},
      {"a claim of a process running something else", serverClient(1, "600", "pacat"), {}, ""},
      {"a claim of a process that is gone", serverClient(1, "4242", "pacat"), {}, ""},
      {"a claim of a zombie", serverClient(1, "610", "pacat"), {}, ""},
      {"a sandboxed recorder, pid 2 inside", serverClient(1, "2", "recorder"), 701,
       "org.example.Recorder"},
      {"a sandboxed player, pid 2 inside", serverClient(1, "2", "player"), 801,
       "org.example.Player"},
      {"a plain pid namespace: pid 1 inside", serverClient(1, "1", "pacat"), 900, ""},
      {"two sandboxes of one program: neither named", serverClient(1, "3", "chat"), {}, ""},
      {"the server's app id singles one out", serverClient(1, "3", "chat", "org.example.ChatBeta"),
       1020, "org.example.ChatBeta"},
      {"the server's app id where two are alike",
       serverClient(1, "3", "chat", "org.example.Chat"),
       {},
       "org.example.Chat"},
      {"the server's app id, no such sandbox",
       serverClient(1, "500", "pacat", "org.example.X"),
       {},
       "org.example.X"},
      {"no binary: nothing to check", serverClient(1, "500", ""), {}, ""},
      {"not a pid", serverClient(1, "abc", "pacat"), {}, ""},
      {"pid 0", serverClient(1, "0", "kthreadd"), {}, ""},
      {"a negative pid", serverClient(1, "-2", "kthreadd"), {}, ""},
      {"beyond 32 bits", serverClient(1, "4294967797", "pacat"), {}, ""},
      {"a snap by its AppArmor label", serverClient(1, "1100", "zoom"), 1100, "zoom-client"},
      {"a snap by its cgroup", serverClient(1, "1200", "firefox"), 1200, "firefox"},
      {"comm cut at 15 bytes", serverClient(1, "1300", "meeting-client-desktop"), 1300, ""},
  };
  for (const Case& c : cases) {
    // A new view for each case, with no earlier answers passed in, so the cases cannot affect one
    // another.
    FakeProcessView view = desktop();
    const auto resolved = resolveClients({c.client}, kOwn, view, {});
    ASSERT_EQ(resolved.size(), 1u) << c.name;
    EXPECT_EQ(resolved[0].pid, c.pid) << c.name;
    EXPECT_EQ(resolved[0].sandboxAppId, c.sandboxApp) << c.name;
    EXPECT_EQ(resolved[0].client, c.client) << c.name;
  }
}

TEST(ResolveClients, WalksProcOnceAtMostAndOnlyForAClaimThatDoesNotCheckOut) {
  FakeProcessView view = desktop();
  // Our own client claims pid 2, which is kthreadd outside. Had it not been skipped, that mismatch
  // would have caused a walk.
  const std::vector<ServerClient> ordinary{serverClient(1, "500", "pacat"),
                                           serverClient(kOwn, "2", "PavrelMeetingDetect"),
                                           serverClient(2, "600", "sleep")};
  const auto first = resolveClients(ordinary, kOwn, view, {});
  ASSERT_EQ(first.size(), 2u);  // our own connection left out
  EXPECT_EQ(view.walks, 0);

  // None of these claims fits the process of that number in our namespace, so each needs the list
  // of other namespaces. The four must share one walk. The last fits nothing there either and
  // stays unknown.
  const std::vector<ServerClient> sandboxed{
      serverClient(3, "2", "recorder"), serverClient(4, "2", "player"),
      serverClient(5, "1", "pacat"), serverClient(6, "600", "pacat")};
  const auto second = resolveClients(sandboxed, kOwn, view, {});
  EXPECT_EQ(view.walks, 1);
  EXPECT_EQ(second[0].pid, 701);
  EXPECT_EQ(second[1].pid, 801);
  EXPECT_EQ(second[2].pid, 900);
  EXPECT_EQ(second[3].pid, std::nullopt);
}

TEST(ResolveClients, KeepsAClientsAnswerUntilItsPropertiesChange) {
  FakeProcessView view = desktop();
  const auto first = resolveClients({serverClient(3, "2", "recorder")}, kOwn, view, {});
  ASSERT_EQ(first[0].pid, 701);

  // The process table changes, the client does not: its answer stands without a look at /proc.
  view.processes.clear();
  // Set back to zero because the first round did its own reads and walk.
  view.walks = view.reads = 0;
  // The earlier result is passed in as the last argument. With the table now empty, the right
  // answer can come from nowhere else.
  const auto again = resolveClients({serverClient(3, "2", "recorder")}, kOwn, view, first);
  EXPECT_EQ(again[0].pid, 701);
  EXPECT_EQ(again[0].sandboxAppId, "org.example.Recorder");
  EXPECT_EQ(view.reads + view.walks, 0);

  // The same index with other claims (a server that reuses indices) is asked afresh.
  const auto other = resolveClients({serverClient(3, "2", "player")}, kOwn, view, first);
  // The table is still empty, so a pid or app id here could only have been carried over wrongly
  // from the recorder.
  EXPECT_EQ(other[0].pid, std::nullopt);
  EXPECT_EQ(other[0].sandboxAppId, "");
}

}  // namespace
}  // namespace pavrel::audio
