// The recording overlay's command reader over any byte stream. The input chooses the line
// limit and cuts the stream into reads: each piece is one record of a sequenced-packet socket,
// so the reader gets exactly those pieces from its read calls. What it hands over must be what
// a plain reading of the whole stream gives, and the line splitter must never hold more than
// the limit.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command_reader.h"
#include "fuzz_check.h"
#include "line_splitter.h"

using namespace pavrel::overlay;

namespace {

struct Handed {
  std::vector<Json> commands;
  std::vector<size_t> lineBytes;
};

// Every line of the whole stream, without its LF or CR LF, the last one also without: the
// commands among those within the limit.
Handed plainReading(std::string_view stream, size_t limit) {
  Handed handed;
  while (!stream.empty()) {
    const size_t end = stream.find('\n');
    std::string_view line = stream.substr(0, end);
    stream.remove_prefix(end == std::string_view::npos ? stream.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > limit) continue;
    if (auto command = parseCommandLine(line)) {
      handed.commands.push_back(std::move(*command));
      handed.lineBytes.push_back(line.size());
    }
  }
  return handed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const auto limit = input.ConsumeIntegralInRange<size_t>(0, 80);
  std::vector<std::string> pieces;
  std::string stream;
  while (input.remaining_bytes() > 0) {
    const auto length = input.ConsumeIntegralInRange<size_t>(1, 100);
    std::string piece = input.ConsumeBytesAsString(length);
    if (piece.empty()) break;  // an empty record would read as the end of input
    stream += piece;
    pieces.push_back(std::move(piece));
  }
  if (stream.size() > 65536) return 0;  // more than the socket holds without a writer thread

  LineSplitter splitter(limit);
  for (const std::string& piece : pieces) {
    splitter.feed(piece, [](std::string_view) {});
    FUZZ_CHECK(splitter.heldBytes() <= limit + 1);
  }

  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0);
  for (const std::string& piece : pieces) {
    FUZZ_CHECK(write(fds[1], piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()));
  }
  shutdown(fds[1], SHUT_WR);
  Handed handed;
  int ends = 0;
  readCommands(
      fds[0], limit,
      [&](Json command, size_t lineBytes) {
        handed.commands.push_back(std::move(command));
        handed.lineBytes.push_back(lineBytes);
      },
      [&] { ++ends; });
  close(fds[0]);
  close(fds[1]);

  const Handed expected = plainReading(stream, limit);
  FUZZ_CHECK(ends == 1);
  FUZZ_CHECK(handed.commands == expected.commands);
  FUZZ_CHECK(handed.lineBytes == expected.lineBytes);
  return 0;
}
