#include "command_reader.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ui/testing/fake_application.h"

namespace pavrel::overlay {
namespace {

using namespace std::chrono_literals;

// Feeds `input` through a pipe to readCommands and returns what it handed over.
struct ReadResult {
  std::vector<Json> commands;
  std::vector<size_t> lineBytes;
  int ends = 0;
};

ReadResult readAll(const std::string& input, size_t maxLineBytes = kMaxCommandLineBytes,
                   size_t piece = 7) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  ReadResult result;
  std::thread writer([&] {
    // Small pieces, so lines arrive split across reads.
    for (size_t i = 0; i < input.size(); i += piece) {
      const std::string_view part = std::string_view(input).substr(i, piece);
      EXPECT_EQ(write(fds[1], part.data(), part.size()), ssize_t(part.size()));
    }
    close(fds[1]);
  });
  readCommands(
      fds[0], maxLineBytes,
      [&](Json command, size_t lineBytes) {
        result.commands.push_back(std::move(command));
        result.lineBytes.push_back(lineBytes);
      },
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
      "\xff\xfe\n"                // two replacement characters: not JSON
      "{\"command\":\"quit\"}");  // the last line has no terminator
  ASSERT_EQ(result.commands.size(), 3u);
  EXPECT_EQ(result.commands[0]["n"], 1);
  EXPECT_EQ(result.commands[1]["n"], 2);
  EXPECT_EQ(result.commands[2]["command"], "quit");
  EXPECT_EQ(result.lineBytes, (std::vector<size_t>{25, 25, 18}));
  EXPECT_EQ(result.ends, 1);
}

TEST(ReadCommands, LongLinesSurviveManyReadsUpToTheLimit) {
  const std::string locale(20000, 'x');
  const auto result = readAll("{\"locale\":\"" + locale + "\"}\n");
  ASSERT_EQ(result.commands.size(), 1u);
  EXPECT_EQ(result.commands[0]["locale"], locale);
  EXPECT_EQ(readAll("").ends, 1);

  // A line longer than the limit is skipped, however valid; its neighbours are not.
  auto padded = [](size_t bytes) {
    const std::string head = "{\"n\":" + std::to_string(bytes) + ",\"pad\":\"";
    return head + std::string(bytes - head.size() - 2, ' ') + "\"}";
  };
  ASSERT_EQ(padded(1000).size(), 1000u);
  const auto limited = readAll(padded(1000) + "\n" + padded(1001) + "\r\n" + padded(999) + "\n" +
                                   padded(5000) + "\n" + padded(1001),
                               1000);
  ASSERT_EQ(limited.commands.size(), 2u);
  EXPECT_EQ(limited.commands[0]["n"], 1000);
  EXPECT_EQ(limited.commands[1]["n"], 999);
}

TEST(ReadCommands, TheDefaultLimitIsOneMebibyte) {
  const auto result = readAll(
      "{\"pad\":\"" + std::string(kMaxCommandLineBytes, ' ') + "\"}\n{\"command\":\"quit\"}\n",
      kMaxCommandLineBytes, 4099);
  ASSERT_EQ(result.commands.size(), 1u);
  EXPECT_EQ(result.commands[0]["command"], "quit");
}

TEST(StartCommandReader, HandsCommandsThenTheEndToTheMainQueue) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = "{\"n\":1}\nskip\n{\"n\":2}\n";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), ssize_t(input.size()));
  close(fds[1]);

  ui::testing::FakeApplication application;
  CommandBacklog backlog(kMaxWaitingCommands, kMaxWaitingCommandBytes);
  std::vector<int> handled;
  std::thread reader = startCommandReader(fds[0], application, backlog, [&](const Json& command) {
    handled.push_back(command["n"].get<int>());
    // Commands run before the end of input is acted on.
    EXPECT_EQ(application.terminations, 0);
  });
  reader.join();
  close(fds[0]);

  EXPECT_TRUE(handled.empty());  // nothing runs on the reader's thread
  ASSERT_EQ(application.posted.size(), 3u);
  EXPECT_EQ(backlog.commands(), 2u);
  EXPECT_EQ(backlog.bytes(), 14u);
  application.runPosted();
  EXPECT_EQ(handled, (std::vector<int>{1, 2}));
  EXPECT_EQ(application.terminations, 1);
  EXPECT_EQ(backlog.commands(), 0u);
  EXPECT_EQ(backlog.bytes(), 0u);
}

// A main queue the test runs one piece of work at a time, while the reader posts from its own
// thread.
class SteppedApplication : public ui::Application {
 public:
  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    posted_.notify_one();
  }
  void terminate() override { terminated = true; }

  size_t waiting() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  // Runs the oldest piece of work, waiting for one; false when none comes.
  bool runOne() {
    std::unique_lock lock(mutex_);
    if (!posted_.wait_for(lock, 10s, [&] { return !queue_.empty(); })) return false;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    return true;
  }

  bool terminated = false;  // main thread only

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
};

// A host that writes far more than is handled: the reader stops reading once the backlog is
// full, so what it holds stays bounded and the rest waits in the pipe, the host's problem.
TEST(StartCommandReader, StopsReadingWhileTheBacklogIsFull) {
  struct Case {
    size_t maxCommands;
    size_t maxBytes;
    size_t fits;  // lines of 10 bytes that fit
  };
  // A line larger than the whole byte budget still goes, alone.
  for (const Case& c : {Case{4, 1 << 20, 4}, Case{1000, 35, 3}, Case{1000, 5, 1}}) {
    SCOPED_TRACE(c.maxCommands);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string input;
    // 44 kB: more than one read, less than the pipe holds.
    const int first = 1000;
    const int count = 4000;
    for (int i = first; i < first + count; ++i) input += "{\"n\":" + std::to_string(i) + "}\n";
    ASSERT_EQ(write(fds[1], input.data(), input.size()), ssize_t(input.size()));
    close(fds[1]);

    SteppedApplication application;
    CommandBacklog backlog(c.maxCommands, c.maxBytes);
    std::vector<int> handled;
    std::thread reader = startCommandReader(fds[0], application, backlog, [&](const Json& cmd) {
      handled.push_back(cmd["n"].get<int>());
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!backlog.readerWaiting() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(backlog.readerWaiting());
    EXPECT_EQ(backlog.commands(), c.fits);
    EXPECT_EQ(application.waiting(), c.fits);
    int unread = 0;
    ASSERT_EQ(ioctl(fds[0], FIONREAD, &unread), 0);
    EXPECT_GT(unread, 20000);

    size_t most = 0;
    while (!application.terminated && application.runOne()) {
      most = std::max(most, backlog.commands());
    }
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(application.terminated);
    // Never more than fits; how close it gets while draining is up to the scheduler.
    EXPECT_LE(most, c.fits);
    ASSERT_EQ(handled.size(), size_t(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(handled[i], first + i);
    EXPECT_EQ(backlog.bytes(), 0u);
  }
}

}  // namespace
}  // namespace pavrel::overlay
