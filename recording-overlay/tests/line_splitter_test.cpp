/*
 * Checks that LineSplitter gives the same lines wherever its input is cut: each text is fed in
 * pieces of many sizes and compared with one fixed list.
 */
#include "line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pavrel::overlay {
namespace {

// The lines of `input` fed in pieces of `piece` bytes, checking after each piece that the
// splitter holds no more than the limit and a CR.
std::vector<std::string> split(const std::string& input, size_t limit, size_t piece) {
  LineSplitter splitter(limit);
  std::vector<std::string> lines;
  const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  for (size_t i = 0; i < input.size(); i += piece) {
    splitter.feed(std::string_view(input).substr(i, piece), collect);
    EXPECT_LE(splitter.heldBytes(), limit + 1) << "after byte " << i;
  }
  splitter.finish(collect);
  return lines;
}

TEST(LineSplitter, LfOrCrLfAndALastLineWithoutOne) {
  const std::string input = "one\ntwo\r\n\nfo\rur\r\n\r\nlast\r";
  // A CR inside a line is kept. One before an LF or at the very end is dropped, and the
  // unterminated last line comes out of finish().
  const std::vector<std::string> expected = {"one", "two", "", "fo\rur", "", "last"};
  for (size_t piece = 1; piece <= input.size(); ++piece) {
    EXPECT_EQ(split(input, 100, piece), expected) << "pieces of " << piece;
  }
  EXPECT_TRUE(split("", 100, 1).empty());
}

TEST(LineSplitter, LinesBeyondTheLimitAreDroppedWithoutBeingHeld) {
  const std::string atLimit(8, 'a');
  const std::string over(9, 'b');
  const std::string far(5000, 'c');
  const std::string input = atLimit + "\n" + over + "\n" + atLimit + "\r\n" + over + "\r\n" + far +
                            "\nnext\n" + far + "\r\n" + far;
  const std::vector<std::string> expected = {atLimit, atLimit, "next"};
  // The first line is 8 bytes and an LF, so pieces of 8, 9 and 10 bytes end just before that LF,
  // on it and one byte past it.
  for (size_t piece : {1, 3, 8, 9, 10, 64, 4096, 100000}) {
    EXPECT_EQ(split(input, 8, piece), expected) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace pavrel::overlay
