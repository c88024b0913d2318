/*
 * Pins down the line protocol between the overlay and its host, in both directions. Incoming text
 * goes through parseCommandLine, which yields a JSON object or nothing, and integerField and
 * stringField then read single fields from it without coercing types. Outgoing events are built by
 * boundsEvent, turned into one line by eventLine and written to standard output by emit.
 */
#include "protocol.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <limits>

#include "testing/fd_capture.h"

namespace pavrel::overlay {
namespace {

TEST(ParseCommandLine, OnlyJsonObjectsAreCommands) {
  EXPECT_EQ(parseCommandLine(R"({"command":"quit"})"), (Json{{"command", "quit"}}));
  EXPECT_EQ(parseCommandLine(R"(  {} )"), Json::object());
  // Valid JSON of another kind is refused like broken text, and so is a second object after the
  // first: the whole line has to be one object.
  for (const char* line : {"", " ", "hello", "[1,2]", "[]", "42", "\"state\"", "null", "true",
                           "{\"command\":", "{\"a\":1} {\"b\":2}", "{'command':'quit'}"}) {
    EXPECT_EQ(parseCommandLine(line), std::nullopt) << line;
  }
}

TEST(RepairedUtf8, ReplacesEachMaximalIllFormedSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  // One mark stands for the longest run that could still have begun a character. E9 8C is such a
  // run, so two bytes give one mark; ED may only be followed by 80 to 9F, so in ED A0 80 each byte
  // fails alone and gives its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xE9\x8C\x84\xE9\x9F\xB3", "\xE9\x8C\x84\xE9\x9F\xB3"},  // 錄音, kept
      {"\xF0\x9F\x8E\x99", "\xF0\x9F\x8E\x99"},                  // a 4-byte character
      {"a\xFF"
       "z",
       "a" + r + "z"},
      {"\xC0\xAF", r + r},                  // overlong: two replacements
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xE9\x8C", r},                      // cut short at the end
      {"\xE9\x8Cx", r + "x"},               // cut short by another character
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(repairedUtf8(bytes), text) << bytes;
}

TEST(ParseCommandLine, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  const auto command = parseCommandLine("{\"command\":\"state\",\"locale\":\"c\xFFn\"}");
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)["locale"], "c\xEF\xBF\xBDn");
}

TEST(ParseCommandLine, ANumberBeyondADoubleCostsOnlyItsField) {
  // A 1 and 400 zeros is 10^400, while a double ends near 1.8 × 10^308. The case with e-2 still
  // comes to about 10^398, so its negative exponent does not bring it back into range.
  const std::string digits400 = "1" + std::string(400, '0');
  const std::vector<std::pair<std::string, Json>> read = {
      {R"({"x":1e400,"y":5})", {{"x", nullptr}, {"y", 5}}},
      {R"({"x":-1.5E+400,"a":[1,2e999]})", {{"x", nullptr}, {"a", {1, nullptr}}}},
      {"{\"x\":" + digits400 + "}", {{"x", nullptr}}},
      {"{\"x\":-" + digits400 + ".5e-2}", {{"x", nullptr}}},
      // Strings are never numbers, escaped quotes included.
      {R"({"s":"1e400","t":"\"1e400","x":1e400})",
       {{"s", "1e400"}, {"t", "\"1e400"}, {"x", nullptr}}},
      // Within a double's range, tiny ones included, numbers stay what they were.
      {R"({"x":1.7976931348623157e308,"y":1e-400})", {{"x", 1.7976931348623157e308}, {"y", 0.0}}},
  };
  for (const auto& [line, object] : read) EXPECT_EQ(parseCommandLine(line), object) << line;
  // Still no command: broken text, or no object once mended.
  for (const char* line : {R"({"x":1e400)", R"({"x":1e400x})", R"({"x":1e400 1})", "[1e400]",
                           "1e400", R"({"x":01e400})", R"({"x":-})"}) {
    // Mending [1e400] leaves an array and mending 1e400 a bare null, neither of them an object;
    // 01e400 has a leading zero, which JSON forbids.
    EXPECT_EQ(parseCommandLine(line), std::nullopt) << line;
  }
}

TEST(IntegerField, WholeNumbersInTheInt64RangeOnly) {
  // The limits need exact handling: 2^63 − 1 has no double of its own and would round to 2^63, one
  // past the range, whereas −2^63 is exact as a double and so is accepted in both spellings.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"5", 5},
      {"-5000", -5000},
      {"5.0", 5},
      {"-0.0", 0},
      {"1e3", 1000},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775808.0", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},    // one past the range, as an unsigned integer
      {"9223372036854775808.0", std::nullopt},  // 2^63 as a double
      {"1e300", std::nullopt},
      {"5.5", std::nullopt},
      {"-0.25", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"null", std::nullopt},
      {"[5]", std::nullopt},
      {"{\"v\":5}", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    // Spliced in as raw text, so the parser itself decides how each number is stored; 5 and 5.0
    // must both read as 5.
    const auto object = parseCommandLine("{\"n\":" + value + "}");
    ASSERT_TRUE(object) << value;
    EXPECT_EQ(integerField(*object, "n"), expected) << value;
  }
  EXPECT_EQ(integerField(Json::object(), "n"), std::nullopt);
}

TEST(StringField, OnlyJsonStrings) {
  const Json object = {{"s", "cn"}, {"n", 5}, {"b", true}, {"a", Json::array({"x"})}};
  EXPECT_EQ(stringField(object, "s"), "cn");
  for (const char* key : {"n", "b", "a", "missing"}) {
    EXPECT_EQ(stringField(object, key), std::nullopt) << key;
  }
}

TEST(EventLine, CompactJsonAndOneLineFeed) {
  EXPECT_EQ(eventLine({{"action", "pause"}}), "{\"action\":\"pause\"}\n");
  const auto line = eventLine({{"action", "bounds"}, {"x", -3}, {"y", 4}});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find(' '), std::string::npos);
  EXPECT_EQ(Json::parse(*line), (Json{{"action", "bounds"}, {"x", -3}, {"y", 4}}));
  // Text that is not UTF-8 cannot be serialised: nothing rather than a broken line.
  EXPECT_EQ(eventLine({{"action", "\xff"}}), std::nullopt);
}

TEST(Emit, WritesEachEventAsOneLineOnStandardOutput) {
  testing::FdCapture out(STDOUT_FILENO);
  emit({{"action", "stop"}});
  emit({{"action", "\xfe"}});
  emit({{"action", "expand"}});
  EXPECT_EQ(out.finish(), "{\"action\":\"stop\"}\n{\"action\":\"expand\"}\n");
}

// GTK's base libraries ignore SIGPIPE process-wide, so a host that closed its end would
// otherwise leave the overlay running unseen.
TEST(Emit, AClosedOutputEndsTheProcessEvenWithSigpipeIgnored) {
  // The read end is closed before emit, since with it open the pipe would simply hold the line.
  // Status 3 means the pipe could not be made and 0 that emit returned; KilledBySignal accepts
  // neither.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        emit(Json{{"action", "stop"}});
        _exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

TEST(BoundsEvent, TopLeftCornerInHostCoordinatesRoundedHalfAwayFromZero) {
  // A 236 × 96 panel at (1200, 40) on a primary screen 900 high.
  EXPECT_EQ(boundsEvent("bounds", {1200, 40, 236, 96}, 900),
            (Json{{"action", "bounds"}, {"x", 1200}, {"y", 764}, {"width", 236}, {"height", 96}}));
  // The input's y counts up from the bottom edge: 100 − (0.5 + 56.4) = 43.1 gives 43. The halves
  // −0.5 and 55.5 go to −1 and 56.
  EXPECT_EQ(boundsEvent("moved", {-0.5, 0.5, 55.5, 56.4}, 100),
            (Json{{"action", "moved"}, {"x", -1}, {"y", 43}, {"width", 56}, {"height", 56}}));
  EXPECT_EQ(boundsEvent("bounds", {2.5, -1.5, 1, 1}, 0)["y"], 1);  // 0 − (−0.5) = 0.5 → 1
}

}  // namespace
}  // namespace pavrel::overlay
