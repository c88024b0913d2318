// The capture tool as a program, where no sound server answers: the self-test, its switch,
// start failures and what the binary carries.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "sound_server.h"
#include "testing/child_process.h"

namespace pavrel::e2e {
namespace {

using pavrel::testing::ChildOptions;
using pavrel::testing::ChildResult;
using pavrel::testing::runChild;

// Runs the tool to its end with no sound server to reach, whatever the machine runs.
ChildResult runWithoutServer(std::vector<std::string> args, const Environment& changes = {}) {
  TemporaryDirectory dir;
  Environment env = unreachableServerEnvironment(dir.path());
  for (const auto& [name, value] : changes) env[name] = value;
  args.insert(args.begin(), PAVREL_SYSTEM_AUDIO_BIN);
  return runChild(ChildOptions{args, env, std::chrono::milliseconds(20000)});
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Whether `line` is `expected`, or, when `expected` ends in ": ", that text followed by a
// description.
bool lineMatches(const std::string& line, const std::string& expected) {
  if (!expected.ends_with(": ")) return line == expected;
  return line.starts_with(expected) && line.size() > expected.size();
}

TEST(SystemAudioProgram, SelfTestPassesWithNothingOnStdout) {
  for (const auto& args :
       {std::vector<std::string>{"--aec-test"}, std::vector<std::string>{"x", "--aec-test", "y"}}) {
    const auto result = runWithoutServer(args, {{"PAVREL_CAPTURE_MODE", "mixed"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("AEC_SELFTEST: ERLE=")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\nAEC_SELFTEST: PASS\n")) << result.err;
  }
}

TEST(SystemAudioProgram, LookalikeSwitchesDoNotRunTheSelfTest) {
  for (const char* arg : {"--AEC-TEST", "--aec-test=1", "--aec-tests"}) {
    const auto result = runWithoutServer({arg});
    EXPECT_EQ(result.status, 1) << arg;
    EXPECT_EQ(result.err.find("AEC_SELFTEST"), std::string::npos) << result.err;
  }
}

// With no server to reach, each mode reports its own failure and exits 1 promptly, having
// written nothing on stdout and no readiness marker.
TEST(SystemAudioProgram, EveryModeFailsCleanlyWithoutAReachableServer) {
  struct Case {
    std::optional<std::string> mode;
    std::vector<std::string> linesInOrder;  // those ending in ": " with a description after
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       {"Pavrel system audio capture failed: ", "PAVREL_DEBUG: falling back to ScreenCaptureKit",
        "Pavrel SCK fallback failed: "}},
      {"system",
       {"Pavrel system audio capture failed: ", "PAVREL_DEBUG: falling back to ScreenCaptureKit",
        "Pavrel SCK fallback failed: "}},
      {"microphone", {"Pavrel microphone capture failed: "}},
      {"mixed", {"Pavrel mixed capture failed: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.value_or("(unset)"));
    const auto result = runWithoutServer({}, {{"PAVREL_CAPTURE_MODE", c.mode}});
    ASSERT_FALSE(result.timedOut) << result.err;
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "");
    const auto lines = linesOf(result.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PAVREL_READY"), 0) << result.err;
    size_t from = 0;
    for (const auto& expected : c.linesInOrder) {
      while (from < lines.size() && !lineMatches(lines[from], expected)) ++from;
      ASSERT_LT(from, lines.size()) << "missing, in order: \"" << expected << "\"\n" << result.err;
      ++from;
    }
  }
}

// Settings no capture could run with are refused before anything starts, with the value: a
// rate of 1e9 once said ready and then delivered nothing, a tail of 2^30 crashed.
TEST(SystemAudioProgram, RefusesUnusableSettingsBeforeCapture) {
  const std::string rateRange =
      " is not a usable sample rate: give a rate in Hz from 8000 to 192000";
  const std::string tailRange =
      " is not a usable echo tail: give a length in samples from 1 to 32000 (two seconds at the "
      "output rate)";
  const struct {
    Environment env;
    std::string line;
  } cases[] = {
      {{{"PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", "0"}}, "PAVREL_SYSTEM_AUDIO_SAMPLE_RATE=0" + rateRange},
      {{{"PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", "1e9"}, {"PAVREL_CAPTURE_MODE", "mixed"}},
       "PAVREL_SYSTEM_AUDIO_SAMPLE_RATE=1e9" + rateRange},
      {{{"PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", "2147483647"}},
       "PAVREL_SYSTEM_AUDIO_SAMPLE_RATE=2147483647" + rateRange},
      {{{"PAVREL_AEC_TAIL", "1073741824"}, {"PAVREL_CAPTURE_MODE", "mixed"}},
       "PAVREL_AEC_TAIL=1073741824" + tailRange},
      {{{"PAVREL_AEC_TAIL", "100000000"}, {"PAVREL_CAPTURE_MODE", "mixed"}},
       "PAVREL_AEC_TAIL=100000000" + tailRange},
      {{{"PAVREL_AEC_TAIL", "0"}, {"PAVREL_CAPTURE_MODE", "mixed"}},
       "PAVREL_AEC_TAIL=0" + tailRange},
  };
  for (const auto& c : cases) {
    const auto result = runWithoutServer({}, c.env);
    EXPECT_EQ(result.status, 1) << c.line;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Pavrel capture refused: " + c.line + "\n");
  }
}

// The contents of the binary's section that holds `needle`, found by reading its ELF section
// headers; empty when no section does.
std::string sectionHolding(const std::string& path, const std::string& needle, std::string& name) {
  std::ifstream file(path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(file)), {});
  if (image.size() < sizeof(Elf64_Ehdr)) return {};
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return {};
  }
  const auto sectionAt = [&](size_t index) {
    Elf64_Shdr section;
    std::memcpy(&section, image.data() + header.e_shoff + index * header.e_shentsize,
                sizeof section);
    return section;
  };
  const Elf64_Shdr names = sectionAt(header.e_shstrndx);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr section = sectionAt(i);
    if (section.sh_type == SHT_NOBITS || section.sh_offset + section.sh_size > image.size()) {
      continue;
    }
    std::string contents = image.substr(section.sh_offset, section.sh_size);
    if (contents.find(needle) != std::string::npos) {
      name = image.c_str() + names.sh_offset + section.sh_name;
      return contents;
    }
  }
  return {};
}

// The information list that the desktop shows when it asks for microphone and audio-capture
// permission: its own section, each key followed by its value before the next key.
TEST(SystemAudioProgram, CarriesItsInformationListInAnElfSection) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"CFBundleIdentifier", "com.pavrel.system-audio"},
      {"CFBundleName", "PavrelSystemAudio"},
      {"CFBundleShortVersionString", PAVREL_VERSION},
      {"NSMicrophoneUsageDescription", "Orvane需要访问麦克风以生成会议记录。"},
      {"NSAudioCaptureUsageDescription", "Orvane需要录制系统声音以生成会议记录。"},
  };
  std::string name;
  const std::string list = sectionHolding(PAVREL_SYSTEM_AUDIO_BIN, "CFBundleIdentifier", name);
  ASSERT_FALSE(list.empty()) << "no section holds CFBundleIdentifier";
  SCOPED_TRACE("section " + name);
  for (const auto& [key, value] : entries) {
    SCOPED_TRACE(key);
    const size_t keyAt = list.find(key);
    ASSERT_NE(keyAt, std::string::npos) << list;
    size_t nextKey = list.size();
    for (const auto& other : entries) {
      const size_t at = list.find(other.first, keyAt + key.size());
      if (at != std::string::npos && other.first != key) nextKey = std::min(nextKey, at);
    }
    const size_t valueAt = list.find(value, keyAt + key.size());
    EXPECT_LT(valueAt, nextKey) << list;
  }
}

}  // namespace
}  // namespace pavrel::e2e
