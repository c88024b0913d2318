#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <pthread.h>
#include <atomic>
#include <clocale>
#include <cmath>
#include <csignal>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io/env_number.h"
#include "io/number_format.h"
#include "io/stream_write.h"
#include "testing/fd_capture.h"

namespace pavrel::io {
namespace {

TEST(ParseWholeDouble, AcceptsOnlyOneWholeNumber) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"48000", 48000},      {"-1.5", -1.5},        {"+2", 2},
      {"4.8e4", 48000},      {"0x10", 16},          {".5", 0.5},
      {"", std::nullopt},    {" 1", std::nullopt},  {"\t1", std::nullopt},
      {"1 ", std::nullopt},  {"1,5", std::nullopt}, {"1Hz", std::nullopt},
      {"abc", std::nullopt}, {"1e", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parseWholeDouble(text), expected) << '"' << text << '"';
  }
  EXPECT_TRUE(std::isinf(*parseWholeDouble("inf")));
  EXPECT_TRUE(std::isinf(*parseWholeDouble("-Infinity")));
  EXPECT_TRUE(std::isnan(*parseWholeDouble("nan")));
}

TEST(ParseWholeDouble, IgnoresTheUsersLocale) {
  // A locale with a decimal comma must not change how "1.5" reads. Skipped where none exists.
  const char* previous = setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
  EXPECT_EQ(parseWholeDouble("1.5"), 1.5);
  EXPECT_EQ(parseWholeDouble("1,5"), std::nullopt);
  setlocale(LC_NUMERIC, saved.c_str());
}

TEST(ParseInt64, SignAndDigitsWithinRange) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"800", 800},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {" 800", std::nullopt},
      {"800 ", std::nullopt},
      {"800ms", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"٣", std::nullopt},  // non-ASCII digits
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parseInt64(text), expected) << '"' << text << '"';
  }
}

TEST(FormatShortestDouble, WholeNumbersKeepAPoint) {
  const std::vector<std::pair<double, std::string>> cases = {
      {48000, "48000.0"}, {44100.5, "44100.5"}, {0.1, "0.1"},
      {-2, "-2.0"},       {1e16, "1e+16"},      {16000.000000000002, "16000.000000000002"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatShortestDouble(value), text);
}

TEST(WriteStderrLine, OneWriteEndingInALineFeed) {
  testing::FdCapture err(2);
  writeStderrLine("PAVREL_READY");
  writeStderrLine("");
  EXPECT_EQ(err.finish(), "PAVREL_READY\n\n");
}

// A full non-blocking pipe must not cut a write short: a dropped tail after an odd byte count
// would shift every later sample of the stream.
TEST(WriteFully, WaitsOnAFullNonBlockingPipeInsteadOfDropping) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string data(200001, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the writer hit EAGAIN
    char buffer[1000];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });
  EXPECT_TRUE(writeFully(fds[1], data.data(), data.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, data);
}

// A signal that interrupts a blocked write must not cut the chunk short either.
TEST(WriteFully, RetriesAWriteInterruptedByASignal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // Fill the pipe so that the next write blocks before moving a byte: a signal then makes it
  // fail with EINTR rather than return a short count.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::string filled;
  for (char c = 'a'; write(fds[1], &c, 1) == 1; c = c == 'z' ? 'a' : static_cast<char>(c + 1)) {
    filled.push_back(c);
  }
  fcntl(fds[1], F_SETFL, 0);

  struct sigaction action {};
  action.sa_handler = [](int) {};
  action.sa_flags = 0;  // no SA_RESTART: the blocked write returns EINTR
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);

  const std::string data(10000, 'x');
  bool complete = false;
  std::thread writer([&] { complete = writeFully(fds[1], data.data(), data.size()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pthread_kill(writer.native_handle(), SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string received;
  char buffer[1000];
  while (received.size() < filled.size() + data.size()) {
    // A writer that gave up leaves nothing more to read: stop instead of blocking for ever.
    pollfd readable{fds[0], POLLIN, 0};
    if (poll(&readable, 1, 2000) <= 0) break;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  writer.join();
  sigaction(SIGUSR1, &previous, nullptr);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(complete);
  EXPECT_EQ(received, filled + data);
}

TEST(WriteFully, StopsOnAClosedReader) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);  // the programs keep the default; here it would end the test binary
  EXPECT_FALSE(writeFully(fds[1], "abc", 3));
  signal(SIGPIPE, SIG_DFL);
  close(fds[1]);
}

}  // namespace
}  // namespace pavrel::io
