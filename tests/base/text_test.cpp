// The shared text helpers and %q.
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace korval {
namespace {

TEST(QuoteTest, Table) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r\x1b\x7f", "\"\\t\\n\\r\\x1b\\x7f\""},
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80\""},
      // Bytes that are not valid UTF-8: lone, cut short, overlong, surrogate, too large.
      {"x\xffy", "\"x\\xffy\""},
      {"\xC3", "\"\\xc3\""},
      {"\xE2\x80", "\"\\xe2\\x80\""},
      {"\xC0\xAF", "\"\\xc0\\xaf\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"\xC2\x85", "\"\\u0085\""},  // a C1 control character
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.text), c.quoted) << c.quoted;
}

TEST(TextTest, Helpers) {
  EXPECT_EQ(text::LowerAscii("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_TRUE(text::EqualsIgnoringCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(text::EqualsIgnoringCase("a", "ab"));
  EXPECT_EQ(text::TrimBlanks(" \t x y \t"), "x y");
  EXPECT_EQ(text::HexDigitValue('f'), 15);
  EXPECT_EQ(text::HexDigitValue('G'), -1);
  EXPECT_EQ(text::PercentDecode("a%20b%2F"), "a b/");
  EXPECT_EQ(text::PercentDecode("a%2"), std::nullopt);
  EXPECT_EQ(text::PercentDecode("a%zz"), std::nullopt);
  EXPECT_EQ(text::Utf8SequenceLength("\xF0\x9F\x98\x80", 0), 4u);
  EXPECT_EQ(text::Utf8SequenceLength("\xF0\x9F\x98", 0), 0u);
}

// Both systems' reasons are put in this style (strerror on Linux, FormatMessage on Windows).
TEST(TextTest, ReasonStyleLowersTheFirstLetterUnlessAnAbbreviation) {
  EXPECT_EQ(text::ReasonStyle("No such file or directory"), "no such file or directory");
  EXPECT_EQ(text::ReasonStyle("The system cannot find the path specified"),
            "the system cannot find the path specified");
  EXPECT_EQ(text::ReasonStyle("EOF reached"), "EOF reached");
  EXPECT_EQ(text::ReasonStyle("already lower"), "already lower");
  EXPECT_EQ(text::ReasonStyle("A"), "a");
  EXPECT_EQ(text::ReasonStyle(""), "");
}

}  // namespace
}  // namespace korval
