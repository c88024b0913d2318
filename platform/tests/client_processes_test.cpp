#include "audio/client_processes.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace pavrel::audio {
namespace {

constexpr uint32_t kOwn = 50;
constexpr uint32_t kNoClient = std::numeric_limits<uint32_t>::max();  // PA_INVALID_INDEX

std::string describe(const std::vector<ClientProcess>& processes) {
  std::ostringstream text;
  for (const ClientProcess& p : processes) {
    text << "[" << p.id << " pid " << p.pid << (p.input ? " in" : "") << (p.output ? " out" : "")
         << " '" << p.bundle << "'] ";
  }
  return text.str();
}

TEST(GroupClientProcesses, GroupsClientsByPidAndKeepsTheirIds) {
  using Ids = std::map<int32_t, AudioObjectID>;
  struct Case {
    const char* name;
    std::vector<ServerClient> clients;
    std::vector<ServerStream> playback;
    std::vector<ServerStream> record;
    Ids previous;
    std::vector<ClientProcess> expected;
    Ids ids;
    AudioObjectID nextId;
  };
  const Case cases[] = {
      {"two clients of one pid: input of one, output of the other",
       {{1, "us.zoom.xos", "", "100"}, {2, "", "zoom", "100"}},
       {{2, false}},
       {{1, false}},
       {},
       {{10, 100, true, true, "us.zoom.xos"}},
       {{100, 10}},
       11},
      {"our own connection is left out, its streams too",
       {{kOwn, "com.pavrel.meeting-detect", "", "100"}, {2, "", "pacat", "200"}},
       {{kOwn, false}},
       {{kOwn, false}},
       {},
       {{10, 200, false, false, "pacat"}},
       {{200, 10}},
       11},
      {"corked streams are idle",
       {{1, "a", "", "100"}},
       {{1, false}},
       {{1, true}, {1, true}},
       {},
       {{10, 100, false, true, "a"}},
       {{100, 10}},
       11},
      {"clients without a 32-bit pid are skipped with their streams",
       {{1, "none", "", ""},
        {2, "text", "", "abc"},
        {3, "big", "", "2147483648"},
        {4, "spaced", "", " 7"},
        {5, "negative", "", "-7"}},
       {{1, false}, {2, false}, {3, false}, {4, false}},
       {{5, false}},
       {},
       {{10, -7, true, false, "negative"}},
       {{-7, 10}},
       11},
      {"streams of an unknown client are ignored",
       {{1, "a", "", "100"}},
       {{9, false}},
       {{kNoClient, false}},
       {},
       {{10, 100, false, false, "a"}},
       {{100, 10}},
       11},
      {"bundle: application.id, else the binary; the first non-empty one is kept",
       {{1, "", "firefox", "100"},
        {2, "org.mozilla.firefox", "", "100"},
        {3, "", "", "200"},
        {4, "", "chromium", "200"},
        {5, "a.b", "bin", "300"}},
       {},
       {},
       {},
       {{10, 100, false, false, "firefox"},
        {11, 200, false, false, "chromium"},
        {12, 300, false, false, "a.b"}},
       {{100, 10}, {200, 11}, {300, 12}},
       13},
      {"a pid keeps its id, a new pid gets the next, a gone pid is forgotten",
       {{1, "new", "", "200"}, {2, "known", "", "100"}},
       {},
       {},
       {{100, 7}, {300, 9}},
       {{10, 200, false, false, "new"}, {7, 100, false, false, "known"}},
       {{100, 7}, {200, 10}},
       11},
  };
  for (const Case& c : cases) {
    const ClientProcesses result =
        groupClientProcesses(c.clients, c.playback, c.record, kOwn, c.previous, 10);
    EXPECT_EQ(describe(result.processes), describe(c.expected)) << c.name;
    EXPECT_EQ(result.ids, c.ids) << c.name;
    EXPECT_EQ(result.nextId, c.nextId) << c.name;
  }
}

}  // namespace
}  // namespace pavrel::audio
