/*
 * Checks the three steps that carry values into the page: each value is percent-encoded, the
 * encoded values are joined into a query text, and that text becomes a string literal in a script.
 * The first two steps are compared with exact results; the last is also given hostile text and its
 * literal is parsed back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "page_script.h"

namespace pavrel::meeting {
namespace {

// Encoding works on UTF-8 bytes with upper-case hex, so one character can give several escapes: 中
// is the bytes E4 B8 AD and becomes %E4%B8%AD.
TEST(PercentEncodeQueryValue, EncodesWhatWouldSplitOrAlterAValue) {
  const struct {
    const char* value;
    const char* encoded;
  } cases[] = {
      {"zh-CN", "zh-CN"},
      {"a_b.c~d", "a_b.c~d"},
      {"a b", "a%20b"},
      {"a&b=c", "a%26b%3Dc"},
      {"1+1", "1%2B1"},
      {"x#y", "x%23y"},
      {"50%", "50%25"},
      {R"("\)", "%22%5C"},
      {"</script>", "%3C/script%3E"},
      {"a\nb", "a%0Ab"},
      {"中文", "%E4%B8%AD%E6%96%87"},
      {"\xe2\x80\xa8", "%E2%80%A8"},  // U+2028, a line end inside a script
      {"a/b?c:d@e!$'()*,;", "a/b?c:d@e!$'()*,;"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncodeQueryValue(c.value), c.encoded) << c.value;
  }
}

TEST(ParameterText, NamesTheThreeValuesInOrder) {
  EXPECT_EQ(parameterText("darwin", "zh-CN", "auto"), "?platform=darwin&locale=zh-CN&mode=auto");
  EXPECT_EQ(parameterText("", "", ""), "?platform=&locale=&mode=");
  // Left unencoded, the first value would add a mode parameter of its own ahead of the real one.
  EXPECT_EQ(parameterText("a&mode=x", "b c", "d+e"),
            "?platform=a%26mode%3Dx&locale=b%20c&mode=d%2Be");
}

TEST(OverlayScriptSource, IsTheFixedScriptAroundTheTextAsAJsonString) {
  EXPECT_EQ(
      overlayScriptSource("?platform=p&locale=l&mode=m"),
      "window.PavrelOverlayParams = \"?platform=p&locale=l&mode=m\";\n"
      "window.PavrelOverlay = {\n"
      "  confirm: function () { window.webkit.messageHandlers.overlay.postMessage('confirm'); "
      "},\n"
      "  dismiss: function () { window.webkit.messageHandlers.overlay.postMessage('dismiss'); "
      "}\n"
      "};");
}

// Whatever text comes in, the assignment holds one string literal that reads back as the text:
// nothing of it can end the literal or the script.
TEST(OverlayScriptSource, KeepsAnyTextInsideTheLiteral) {
  const std::string prefix = "window.PavrelOverlayParams = ";
  for (const std::string& text :
       {std::string(R"(";alert(1);")"), std::string("\\\"\n</script><script>x()</script>"),
        std::string("\xe2\x80\xa8\xe2\x80\xa9"), std::string("\xff\xfe")}) {
    const std::string source = overlayScriptSource(text);
    ASSERT_TRUE(source.starts_with(prefix));
    // The search includes the line break after the semicolon, so the semicolons inside the first
    // text cannot be taken for the end of the literal.
    const size_t end = source.find(";\nwindow.PavrelOverlay = {");
    ASSERT_NE(end, std::string::npos);
    const std::string literal = source.substr(prefix.size(), end - prefix.size());
    EXPECT_EQ(literal.find_first_of("\n\r"), std::string::npos) << literal;
    // U+2028 and U+2029 both begin with the bytes E2 80, so one search rules out either in raw
    // form.
    EXPECT_EQ(literal.find("\xe2\x80"), std::string::npos) << literal;
    // With exceptions turned off, a malformed literal gives a discarded value, which is not a
    // string and so fails the next check instead of throwing.
    const auto parsed = nlohmann::json::parse(literal, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << literal;
    if (text != "\xff\xfe") {  // not UTF-8: replaced, still a string
      EXPECT_EQ(parsed.get<std::string>(), text);
    }
  }
}

}  // namespace
}  // namespace pavrel::meeting
