/*
 * Runs parseCommandLine on argument lists without a program name, against real files, since
 * acceptance depends on whether the path exists. The fixture makes a directory with an empty page
 * before each test and removes it afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "command_line.h"

namespace pavrel::meeting {
namespace {

namespace fs = std::filesystem;

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("meeting-cl-" + std::to_string(getpid()));
    fs::create_directories(dir);
    page = (dir / "prompt.html").string();
    FILE* f = fopen(page.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The span views args, which lives only until this call returns; the strings it points to must
  // outlive the call too, as temporaries in the caller's expression do.
  static std::optional<PageRequest> parse(std::vector<const char*> args) {
    return parseCommandLine(std::span<const char* const>(args.data(), args.size()));
  }

  fs::path dir;
  std::string page;
};

TEST_F(CommandLineTest, TakesThePathAndTheThreeValuesAsGiven) {
  const auto request = parse({page.c_str(), "darwin", "zh-CN", " a&b "});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->htmlPath, page);
  EXPECT_EQ(request->platform, "darwin");
  EXPECT_EQ(request->locale, "zh-CN");
  EXPECT_EQ(request->mode, " a&b ");
  EXPECT_TRUE(parse({dir.c_str(), "", "", ""}));  // a folder exists too
}

TEST_F(CommandLineTest, RefusesAnyOtherCountOrAMissingPath) {
  EXPECT_FALSE(parse({}));
  EXPECT_FALSE(parse({page.c_str(), "p", "l"}));
  EXPECT_FALSE(parse({page.c_str(), "p", "l", "m", "extra"}));
  EXPECT_FALSE(parse({(dir / "missing.html").c_str(), "p", "l", "m"}));
  EXPECT_FALSE(parse({"", "p", "l", "m"}));
  // The link itself exists but its target does not, so a check that did not follow links would
  // accept it.
  fs::create_symlink(dir / "missing.html", dir / "dangling.html");
  EXPECT_FALSE(parse({(dir / "dangling.html").c_str(), "p", "l", "m"}));
}

}  // namespace
}  // namespace pavrel::meeting
