/*
 * Tests the parsing of sandbox facts and /proc text, the guarded read of a file below a directory
 * descriptor, and the live view of the running process. The parser tests walk tables of input and
 * expected result, where an empty result stands for refused input. The fixture supplies a
 * directory of its own and the descriptor that lookups start from. The last test reads the real
 * /proc and passes the text to the same helpers, so reader and parsers are checked together.
 */
#include "audio/system_process_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "audio/proc_facts.h"

namespace pavrel::audio {
namespace {

// What a sandbox writes is read as nothing unless it is well formed.
TEST(ProcFacts, ReadsOnlyWellFormedFacts) {
  // The name counts only under [Application], the last one wins, and blanks and a carriage return
  // around it are dropped. The 256-byte case has three valid elements, so its length alone gets it
  // refused.
  const std::pair<std::string, std::string> infos[] = {
      {"[Application]\nname=org.example.Meeting\nruntime=org.gnome.Platform/x86_64/44\n",
       "org.example.Meeting"},
      {"[Instance]\nname=org.evil.App\n[Application]\n name = org.example.A_b-2 \r\n",
       "org.example.A_b-2"},
      {"[Application]\nname=org.example.First\nname=org.example.Last\n", "org.example.Last"},
      {"[Instance]\nname=org.example.Meeting\n", ""},
      {"name=org.example.Meeting\n", ""},
      {"[Application]\nname=org.example\n", ""},                        // two elements
      {"[Application]\nname=org..Meeting\n", ""},                       // an empty one
      {"[Application]\nname=org.9example.Meeting\n", ""},               // one starting with a digit
      {"[Application]\nname=org.example.M\xc3\xa9\n", ""},              // not ASCII
      {"[Application]\nname=org.example.\xff\n", ""},                   // not UTF-8 at all
      {"[Application]\nname=" + std::string(252, 'a') + ".b.c\n", ""},  // 256 bytes
  };
  for (const auto& [info, app] : infos) EXPECT_EQ(flatpakAppId(info), app) << info;

  // NSpid lists pids from the outer namespace to the innermost, here 27919 outside and 1 inside.
  // One bad entry empties the whole list: 42 followed by x gives nothing, not 42.
  const std::pair<std::string, std::vector<int32_t>> statuses[] = {
      {"Name:\tpacat\nNSpid:\t27919\t1\nNSpgid:\t1\n", {27919, 1}},
      {"NSpid:\t42\n", {42}},
      {"Name:\tpacat\nTgid:\t42\n", {}},
      {"NSpid:\t42\tx\n", {}},
      {"NSpid:\t42\t0\n", {}},
      {"Name:\tNSpid:\t7\n", {}},  // a comm that looks like the field
  };
  for (const auto& [status, pids] : statuses) EXPECT_EQ(namespacePids(status), pids) << status;

  // In labels and cgroup paths alike the name needs a further part after it: snap.zoom and
  // snap.scope give nothing.
  EXPECT_EQ(snapNameFromLabel("snap.zoom-client.zoom-client (enforce)\n"), "zoom-client");
  EXPECT_EQ(snapNameFromLabel("snap.firefox_beta.hook.configure (enforce)"), "firefox_beta");
  EXPECT_EQ(snapNameFromLabel("snap.Zoom.zoom (enforce)"), "");
  EXPECT_EQ(snapNameFromLabel("snap.zoom"), "");
  EXPECT_EQ(snapNameFromLabel("unconfined\n"), "");
  EXPECT_EQ(snapNameFromCgroup("12:pids:/\n0::/user.slice/app.slice/snap.zoom.zoom.1c.scope\n"),
            "zoom");
  EXPECT_EQ(snapNameFromCgroup("0::/user.slice/snapper.service\n0::/system.slice/snap.scope\n"),
            "");
}

class ReadRegularFileIn : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("pavrel-root-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
    fd_ = open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  void TearDown() override {
    close(fd_);
    std::filesystem::remove_all(root_);
  }
  void write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // test reads it.
    std::ofstream(root_ / name) << text;
  }

  std::filesystem::path root_;
  int fd_ = -1;
};

// A sandbox's maker chooses what its /.flatpak-info is: nothing but a regular file in it,
// of a bounded size, is read.
TEST_F(ReadRegularFileIn, ReadsARegularFileAndNothingElse) {
  write("info", "[Application]\nname=org.example.Meeting\n");
  write("outside", "secret");
  std::filesystem::create_symlink(root_ / "outside", root_ / "link");
  std::filesystem::create_symlink("outside", root_ / "relative-link");
  // Opening a fifo for reading blocks while it has no writer, so a plain open would hang the test
  // here.
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(root_ / "dir");
  write("big", std::string(100, 'x'));

  std::string text;
  ASSERT_TRUE(readRegularFileIn(fd_, "info", 100, text).ok());
  EXPECT_EQ(text, "[Application]\nname=org.example.Meeting\n");
  // The limit is inclusive: 100 bytes pass at 100, and the same file at 99 gives EFBIG below.
  ASSERT_TRUE(readRegularFileIn(fd_, "big", 100, text).ok());
  EXPECT_EQ(text.size(), 100u);
  // dir/../info ends at the file read successfully above, so its refusal hangs on the path, not on
  // what it reaches.
  for (const char* refused :
       {"link", "relative-link", "fifo", "dir", "missing", "..", "dir/../info"}) {
    text = "untouched";
    const Status status = readRegularFileIn(fd_, refused, 100, text);
    EXPECT_FALSE(status.ok()) << refused;
    EXPECT_EQ(status.error().domain, "proc") << refused;
    EXPECT_NE(status.error().code, 0) << refused;
    EXPECT_NE(text, "secret") << refused;
  }
  const Status tooBig = readRegularFileIn(fd_, "big", 99, text);
  EXPECT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().code, EFBIG);
}

TEST(SystemProcessView, ReadsThisProcess) {
  SystemProcessView view;
  const auto self = static_cast<int32_t>(getpid());
  const auto others = view.processesOfOtherPidNamespaces();
  EXPECT_EQ(std::find(others.begin(), others.end(), self), others.end());
  std::string text;
  ASSERT_TRUE(view.read(self, ProcFile::Status, text).ok());
  ASSERT_FALSE(namespacePids(text).empty());
  EXPECT_EQ(namespacePids(text).back(), self);  // the test runs in the namespace it reads
  ASSERT_TRUE(view.read(self, ProcFile::Exe, text).ok());
  std::string comm;
  ASSERT_TRUE(view.read(self, ProcFile::Comm, comm).ok());
  // The kernel cuts comm to 15 bytes, so a longer binary name differs from its comm and must match
  // all the same.
  EXPECT_TRUE(runsBinary(std::filesystem::path(text).filename().string(), comm, text)) << text;
  // No process has pid -1, so the lookup fails without depending on what else runs.
  const Status gone = view.read(-1, ProcFile::Status, text);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, ENOENT);
  EXPECT_NE(gone.error().description.find("/proc/-1/status"), std::string::npos);
}

}  // namespace
}  // namespace pavrel::audio
