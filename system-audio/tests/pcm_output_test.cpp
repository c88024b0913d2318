#include "pcm_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/fd_capture.h"

namespace pavrel::system_audio {
namespace {

using testing::FdCapture;

TEST(PcmOutput, WritesChunksInOrderThenCountsThemAndNumbersTheDueLines) {
  FdCapture out(1);
  FdCapture err(2);
  PcmOutput output(1, 16000);
  for (int16_t i = 1; i <= 250; ++i) {
    const std::vector<int16_t> chunk(static_cast<size_t>(i), i);
    output.write(chunk, PcmOutput::Label::Tap);
    if (i == 2) output.write(std::vector<int16_t>{-1}, PcmOutput::Label::Uncounted);
    output.write({}, PcmOutput::Label::Tap);  // nothing, not counted
  }
  output.flush();
  const std::string bytes = out.finish();
  EXPECT_EQ(err.finish(),
            "PAVREL_DEBUG: tap wrote pcm chunk #1 samples=1\n"
            "PAVREL_DEBUG: tap wrote pcm chunk #2 samples=2\n"
            "PAVREL_DEBUG: tap wrote pcm chunk #3 samples=3\n"
            "PAVREL_DEBUG: tap wrote pcm chunk #100 samples=100\n"
            "PAVREL_DEBUG: tap wrote pcm chunk #200 samples=200\n");
  EXPECT_EQ(output.chunksWritten(), 250);
  ASSERT_EQ(bytes.size(), 2u * (250 * 251 / 2 + 1));
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x01\x00\x02\x00\x02\x00\xff\xff", 8));
}

// Reads exactly `bytes` into `into`, however the pipe hands them over; false at its end.
bool readBytes(int fd, void* into, size_t bytes) {
  auto* at = static_cast<char*>(into);
  while (bytes > 0) {
    const ssize_t n = ::read(fd, at, bytes);
    if (n <= 0) return false;
    at += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

int unreadBytes(int fd) {
  int unread = -1;
  ioctl(fd, FIONREAD, &unread);
  return unread;
}

// Into a pipe with room, a chunk that needs no progress line is written before write() returns,
// on the caller's thread, rather than by waking the writer; one that does, or one that finds the
// pipe full, waits its turn behind the writer. Either way the stream is the chunks in order.
TEST(PcmOutput, WritesIntoAPipeWithRoomAtOnceAndKeepsTheOrderAcrossBothWays) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The usual 64 KiB, whatever this machine gives a new pipe (less where the user has many).
  ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 65536), 65536);
  FdCapture err(2);
  constexpr size_t kChunk = 160;
  constexpr int kChunks = 400;  // 128 000 bytes: twice what the pipe holds
  std::vector<int16_t> read(kChunks * kChunk);
  size_t got = 0;
  const auto readSome = [&](size_t bytes) {
    ASSERT_TRUE(readBytes(fds[0], reinterpret_cast<char*>(read.data()) + got, bytes));
    got += bytes;
  };
  {
    PcmOutput output(fds[1], 16000);
    int atOnce = 0;
    for (int i = 0; i < kChunks; ++i) {
      const std::vector<int16_t> chunk(kChunk, static_cast<int16_t>(i));
      ASSERT_TRUE(output.write(chunk, PcmOutput::Label::Mic));
      if (i == 2) output.flush();  // the first three have their lines
      const bool lineDue = i < 3 || (i + 1) % 100 == 0;
      if (i > 2 && i < 80 && !lineDue) {
        EXPECT_EQ(unreadBytes(fds[0]), 2 * (i + 1) * static_cast<int>(kChunk)) << i;
        ++atOnce;
      }
      // The host reads once, what the pipe holds by then: 80 kB were offered, so the pipe
      // filled and the writer took over, blocking until this read.
      if (i == 249) readSome(static_cast<size_t>(unreadBytes(fds[0])));
    }
    EXPECT_GT(atOnce, 70);
    readSome(read.size() * 2 - got);
    output.flush();
    EXPECT_EQ(output.chunksWritten(), kChunks);
  }
  close(fds[1]);
  close(fds[0]);
  for (size_t c = 0; c < kChunks; ++c) {
    ASSERT_EQ(read[c * kChunk], static_cast<int16_t>(c)) << c;
    ASSERT_EQ(read[c * kChunk + kChunk - 1], static_cast<int16_t>(c)) << c;
  }
  const std::string lines = err.finish();
  EXPECT_NE(lines.find("#400 samples=160\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("stalled"), std::string::npos) << lines;
}

// Moved to another pipe (dup2 onto the descriptor), the stream follows it at once: a chunk
// goes where the descriptor points when it is written, as it did before chunks went into the
// pipe directly.
TEST(PcmOutput, ChunksGoWhereTheDescriptorPointsWhenTheyAreWritten) {
  int first[2], second[2];
  ASSERT_EQ(pipe(first), 0);
  ASSERT_EQ(pipe(second), 0);
  const int fd = dup(first[1]);
  ASSERT_GE(fd, 0);
  FdCapture err(2);
  const std::vector<int16_t> chunk(160, 7);
  {
    PcmOutput output(fd, 16000);
    for (int i = 0; i < 5; ++i) output.write(chunk, PcmOutput::Label::Mic);
    output.flush();
    ASSERT_EQ(dup2(second[1], fd), fd);
    for (int i = 0; i < 2; ++i) output.write(chunk, PcmOutput::Label::Mic);
    output.flush();
  }
  err.finish();
  EXPECT_EQ(unreadBytes(first[0]), 5 * 320);
  EXPECT_EQ(unreadBytes(second[0]), 2 * 320);
  for (const int end : {first[0], first[1], second[0], second[1], fd}) close(end);
}

// A host that stops reading: the pipe fills, the writer blocks in write(), and the producer
// goes on without ever waiting; once the ring is full whole chunks are dropped. When the host
// reads again, everything queued arrives whole and in order, and the drop is reported.
TEST(PcmOutput, AHostThatStopsReadingNeverBlocksTheProducerAndLosesOnlyWholeChunks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdCapture err(2);
  constexpr size_t kChunk = 160;
  size_t accepted = 0;
  {
    PcmOutput output(fds[1], 16000, 1.0);  // about a second of room, then the pipe's own
    for (int i = 0; i < 2000; ++i) {
      const std::vector<int16_t> chunk(kChunk, static_cast<int16_t>(i));
      if (output.write(chunk, PcmOutput::Label::Mic)) ++accepted;
    }
    // 20 s of audio offered to a pipe nobody reads, and every write returned.
    EXPECT_LT(accepted, 2000u);
    EXPECT_EQ(output.chunksDropped(), static_cast<int64_t>(2000 - accepted));

    // The host reads again: every accepted chunk comes out whole, in order.
    std::vector<int16_t> read(accepted * kChunk);
    ASSERT_TRUE(readBytes(fds[0], read.data(), read.size() * 2));
    output.flush();
    for (size_t c = 0; c < accepted; ++c) {
      ASSERT_EQ(read[c * kChunk], read[c * kChunk + kChunk - 1]) << c;  // never half a chunk
      if (c > 0) {
        ASSERT_LT(read[(c - 1) * kChunk], read[c * kChunk]) << c;  // in order
      }
    }
    // One more chunk after the stall makes the writer say what was lost.
    const std::vector<int16_t> last(kChunk, 1);
    output.write(last, PcmOutput::Label::Mic);
    output.flush();
  }
  close(fds[1]);
  close(fds[0]);
  const std::string lines = err.finish();
  // Said as it happens, in one or more lines.
  EXPECT_NE(lines.find("PAVREL_DEBUG: output stalled, dropped "), std::string::npos) << lines;
}

}  // namespace
}  // namespace pavrel::system_audio
