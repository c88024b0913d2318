#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "bridge.h"
#include "testing/fake_panel.h"

namespace pavrel::meeting {
namespace {

// What a descriptor received so far: a non-blocking pipe read to its current end.
class PipeReader {
 public:
  PipeReader() {
    if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~PipeReader() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  std::string take() {
    std::string got;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
    return got;
  }

 private:
  int fds_[2];
};

class BridgeTest : public ::testing::Test {
 protected:
  PipeReader out;
  PipeReader err;
  Bridge bridge{out.writeEnd(), err.writeEnd()};
  struct : ui::PanelContent {
    void draw(ui::Canvas&) override {}
  } content;
  ui::testing::FakePanel panel{{480, 68}, content};
  void SetUp() override { bridge.setPanel(&panel); }
};

TEST_F(BridgeTest, WritesExactlyTheTwoDecisionsEachTime) {
  bridge.scriptMessage("confirm");
  EXPECT_EQ(out.take(), "{\"action\":\"confirm\"}\n");
  bridge.scriptMessage("dismiss");
  bridge.scriptMessage("dismiss");
  EXPECT_EQ(out.take(), "{\"action\":\"dismiss\"}\n{\"action\":\"dismiss\"}\n");
  for (const auto& other :
       {std::optional<std::string>("Confirm"), std::optional<std::string>(" confirm"),
        std::optional<std::string>("confirm "), std::optional<std::string>("yes"),
        std::optional<std::string>(""), std::optional<std::string>()}) {
    bridge.scriptMessage(other);
  }
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(panel.orderFrontCalls, 0);  // a decision neither shows nor hides the panel
}

TEST_F(BridgeTest, EveryFinishedNavigationShowsThePanelAndSaysReady) {
  EXPECT_FALSE(panel.visible);
  bridge.navigationStarted();
  EXPECT_FALSE(panel.visible);
  bridge.navigationFinished();
  EXPECT_TRUE(panel.visible);
  EXPECT_EQ(out.take(), "{\"action\":\"ready\"}\n");
  bridge.navigationStarted();
  bridge.navigationFinished();
  EXPECT_EQ(out.take(), "{\"action\":\"ready\"}\n");
  EXPECT_EQ(panel.orderFrontCalls, 2);
  EXPECT_EQ(err.take(), "");
}

TEST_F(BridgeTest, AFailedNavigationNeitherShowsThePanelNorSaysReady) {
  // Before the commit it is reported on standard error; after it, not at all.
  const struct {
    bool committed;
    const char* error;
  } cases[] = {
      {false, "[meeting-overlay] Failed to load HTML: Permission denied\n"},
      {true, ""},
  };
  for (const auto& c : cases) {
    bridge.navigationStarted();
    bridge.navigationFailed(c.committed, "Permission denied");
    bridge.navigationFinished();
    EXPECT_EQ(err.take(), c.error);
    EXPECT_EQ(out.take(), "");
    EXPECT_FALSE(panel.visible);
  }
  // The next navigation starts afresh.
  bridge.navigationStarted();
  bridge.navigationFinished();
  EXPECT_EQ(out.take(), "{\"action\":\"ready\"}\n");
  EXPECT_TRUE(panel.visible);
}

TEST(BridgeWithoutPanel, StillSaysReady) {
  PipeReader out;
  Bridge bridge(out.writeEnd(), out.writeEnd());
  bridge.navigationStarted();
  bridge.navigationFinished();
  EXPECT_EQ(out.take(), "{\"action\":\"ready\"}\n");
}

// As a host that stops reading: the next line ends the process by SIGPIPE even where SIGPIPE is
// ignored (GIO ignores it in every GTK program), after the last step (ending the web process).
// A closed standard error is no reason to end, nor to take the last step.
TEST(BridgeDeathTest, AClosedOutputEndsTheProcessAtTheNextLine) {
  const auto writeTo = [](bool outputClosed) {
    int fds[2];
    if (pipe(fds) != 0) _exit(3);
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    const int sink = open("/dev/null", O_WRONLY);
    Bridge bridge(outputClosed ? fds[1] : sink, outputClosed ? sink : fds[1]);
    bool lastStepTaken = false;
    bridge.setLastStep([&lastStepTaken] {
      lastStepTaken = true;
      std::fputs("last step taken\n", stderr);
    });
    bridge.navigationFailed(false, "gone");
    bridge.scriptMessage("confirm");
    _exit(lastStepTaken ? 4 : 0);
  };
  EXPECT_EXIT(writeTo(true), ::testing::KilledBySignal(SIGPIPE), "last step taken");
  EXPECT_EXIT(writeTo(false), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pavrel::meeting
