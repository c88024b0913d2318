#include <gtest/gtest.h>

#include <string>

#include "testing/child_process.h"

namespace {

using pavrel::testing::ChildOptions;
using pavrel::testing::runChild;

ChildOptions capture(std::vector<std::string> args,
                     std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), PAVREL_SYSTEM_AUDIO_BIN);
  // A clean slate for every variable the tool reads.
  for (const char* name : {"PAVREL_CAPTURE_MODE", "PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", "PAVREL_AEC",
                           "PAVREL_AEC_TAIL", "PAVREL_AEC_ALIGN", "PAVREL_AEC_ALIGN_THRESH"}) {
    env.try_emplace(name, std::nullopt);
  }
  return ChildOptions{args, env};
}

TEST(SystemAudioProgram, SelfTestPassesWithNothingOnStdout) {
  for (const auto& args :
       {std::vector<std::string>{"--aec-test"}, std::vector<std::string>{"x", "--aec-test", "y"}}) {
    const auto result = runChild(capture(args, {{"PAVREL_CAPTURE_MODE", "mixed"}}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("AEC_SELFTEST: ERLE=")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\nAEC_SELFTEST: PASS\n")) << result.err;
  }
}

TEST(SystemAudioProgram, LookalikeSwitchesDoNotRunTheSelfTest) {
  for (const char* arg : {"--AEC-TEST", "--aec-test=1", "--aec-tests"}) {
    const auto result = runChild(capture({arg}));
    EXPECT_EQ(result.status, 1) << arg;
    EXPECT_EQ(result.err.find("AEC_SELFTEST"), std::string::npos) << result.err;
  }
}

// Until the sound-server sources exist, every capture mode ends on its ordinary failure path.
TEST(SystemAudioProgram, CaptureModesFailCleanlyWithoutASource) {
  struct Case {
    std::optional<std::string> mode;
    std::string firstLine;
  };
  for (const Case& c : {Case{std::nullopt, "Pavrel system audio capture failed: "},
                        Case{"mixed", "Pavrel mixed capture failed: "},
                        Case{"microphone", "Pavrel microphone capture failed: "}}) {
    const auto result = runChild(capture({}, {{"PAVREL_CAPTURE_MODE", c.mode}}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.firstLine)) << result.err;
    EXPECT_NE(result.err.find("not available yet"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("PAVREL_READY"), std::string::npos);
  }
  const auto system = runChild(capture({}));
  EXPECT_NE(system.err.find("\nPAVREL_DEBUG: falling back to ScreenCaptureKit\n"
                            "Pavrel SCK fallback failed: "),
            std::string::npos)
      << system.err;
}

TEST(SystemAudioProgram, RefusesAnUnusableSampleRate) {
  const auto result = runChild(capture({}, {{"PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", "0"}}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Pavrel capture refused: PAVREL_SYSTEM_AUDIO_SAMPLE_RATE=0 is not a usable sample "
            "rate: give a rate in Hz from 1 to 2147483647\n");
}

}  // namespace
