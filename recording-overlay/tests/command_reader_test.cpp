#include "command_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ui/testing/fake_application.h"

namespace pavrel::overlay {
namespace {

// Feeds `input` through a pipe to readCommands and returns what it handed over.
struct ReadResult {
  std::vector<Json> commands;
  int ends = 0;
};

ReadResult readAll(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  ReadResult result;
  std::thread writer([&] {
    // Small pieces, so lines arrive split across reads.
    for (size_t i = 0; i < input.size(); i += 7) {
      const std::string piece = input.substr(i, 7);
      EXPECT_EQ(write(fds[1], piece.data(), piece.size()), ssize_t(piece.size()));
    }
    close(fds[1]);
  });
  readCommands(
      fds[0], [&](Json command) { result.commands.push_back(std::move(command)); },
      [&] { ++result.ends; });
  writer.join();
  close(fds[0]);
  return result;
}

TEST(ReadCommands, HandsOverObjectLinesInOrderAndSkipsTheRest) {
  const auto result = readAll(
      "{\"command\":\"state\",\"n\":1}\n"
      "not json\n"
      "\n"
      "[1,2,3]\n"
      "{\"command\":\"state\",\"n\":2}\r\n"
      "{\"broken\":\n"
      "\xff\xfe\n"  // two replacement characters: not JSON
      "{\"command\":\"quit\"}");  // the last line has no terminator
  ASSERT_EQ(result.commands.size(), 3u);
  EXPECT_EQ(result.commands[0]["n"], 1);
  EXPECT_EQ(result.commands[1]["n"], 2);
  EXPECT_EQ(result.commands[2]["command"], "quit");
  EXPECT_EQ(result.ends, 1);
}

TEST(ReadCommands, LongLinesSurviveManyReads) {
  const std::string locale(20000, 'x');
  const auto result = readAll("{\"locale\":\"" + locale + "\"}\n");
  ASSERT_EQ(result.commands.size(), 1u);
  EXPECT_EQ(result.commands[0]["locale"], locale);
  EXPECT_EQ(readAll("").ends, 1);
}

TEST(StartCommandReader, HandsCommandsThenTheEndToTheMainQueue) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = "{\"n\":1}\nskip\n{\"n\":2}\n";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), ssize_t(input.size()));
  close(fds[1]);

  ui::testing::FakeApplication application;
  std::vector<int> handled;
  std::thread reader = startCommandReader(fds[0], application, [&](const Json& command) {
    handled.push_back(command["n"].get<int>());
    // Commands run before the end of input is acted on.
    EXPECT_EQ(application.terminations, 0);
  });
  reader.join();
  close(fds[0]);

  EXPECT_TRUE(handled.empty());  // nothing runs on the reader's thread
  ASSERT_EQ(application.posted.size(), 3u);
  application.runPosted();
  EXPECT_EQ(handled, (std::vector<int>{1, 2}));
  EXPECT_EQ(application.terminations, 1);
}

}  // namespace
}  // namespace pavrel::overlay
