// The shared text helpers and %q.
#include "base/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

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
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80\""},
      // Bytes that are not valid UTF-8: lone, cut short, overlong, surrogate, too large.
      {"x\xffy", "\"x\\xffy\""},
      {"\xC3", "\"\\xc3\""},
      {"\xE2\x80", "\"\\xe2\\x80\""},
      {"\xC0\xAF", "\"\\xc0\\xaf\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"\xC2\x85", "\"\\u0085\""},  // a C1 control character
      // Characters that do not show: separators, format characters, private use,
      // unassigned code points; beside the printable ones of the same blocks.
      {"\xC2\xA0\xC2\xA1\xC2\xAD\xC2\xAE", "\"\\u00a0\xC2\xA1\\u00ad\xC2\xAE\""},
      {"\xEF\xBB\xBFx\xE2\x80\x8B", "\"\\ufeffx\\u200b\""},
      {"\xE2\x80\xA7\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA", "\"\xE2\x80\xA7\\u2028\\u2029\\u202a\""},
      {"\xE3\x80\x80\xEE\x80\x80\xCD\xB8\xCD\xB7", "\"\\u3000\\ue000\\u0378\xCD\xB7\""},
      {"\xF3\xA0\x80\x81\xF4\x8F\xBF\xBF\xF0\x9F\xAB\xB8",
       "\"\\U000e0001\\U0010ffff\xF0\x9F\xAB\xB8\""},  // U+1FAF8: printable since Unicode 15.0
      {"'", "\"'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.text), c.quoted) << c.quoted;
}

// One character at a time, quoted between single quotes: the single quote is escaped and
// the double quote is not.
TEST(QuoteTest, OneCharacter) {
  const struct {
    std::string text;
    std::string shown;
    size_t taken;
  } cases[] = {
      {"'x", "\\'", 1},
      {"\"", "\"", 1},
      {"\\", "\\\\", 1},
      {"\x00", "\\x00", 1},
      {"\xC3\xA9!", "\xC3\xA9", 2},
      {"\xC3", "\\xc3", 1},
      {"\xE2\x80", "\\xe2", 1},
      {"\xEF\xBB\xBF", "\\ufeff", 3},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 4},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(text::AppendQuotedCharacter(out, c.text, 0, '\''), c.taken) << c.shown;
    EXPECT_EQ(out, c.shown);
  }
}

TEST(TextTest, PrintableCharacters) {
  // The ends of the table's ranges, from both sides.
  for (char32_t c : {U' ', U'~', U'\u00a1', U'\u00ac', U'\u00ae', U'\u0377', U'\u4e00',
                     U'\U0001f600', U'\U00020000', U'\U0003134a', U'\U000e0100', U'\U000e01ef'}) {
    EXPECT_TRUE(text::IsPrintable(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c :
       {U'\0', U'\x1f', U'\x7f', U'\u0080', U'\u00a0', U'\u00ad', U'\u0378', U'\u2028', U'\ufeff',
        U'\ufffe', U'\U0003134b', U'\U000e0001', U'\U000e01f0', U'\U000f0000', U'\U0010ffff'}) {
    EXPECT_FALSE(text::IsPrintable(c)) << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(text::IsPrintable(0xD800));
  EXPECT_FALSE(text::IsPrintable(0x110000));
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
  EXPECT_TRUE(text::IsUtf8(""));
  EXPECT_TRUE(text::IsUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(text::IsUtf8("a\xC3"));
  EXPECT_FALSE(text::IsUtf8("\xED\xA0\x80"));
  // Encoding and decoding meet at every length's ends.
  for (char32_t c :
       {U'\0', U'\x7f', U'\u0080', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
    std::string bytes;
    text::AppendUtf8(bytes, c);
    ASSERT_EQ(text::Utf8SequenceLength(bytes, 0), bytes.size()) << static_cast<unsigned>(c);
    EXPECT_EQ(text::DecodeUtf8(bytes, 0, bytes.size()), c);
  }
}

// Digits alone, as std::from_chars reads them: no sign, no blanks, nothing after.
TEST(TextTest, DecimalNumberTakesDigitsAlone) {
  const struct {
    std::string text;
    std::optional<uint64_t> number;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"65535", 65535},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) EXPECT_EQ(text::DecimalNumber(c.text), c.number) << c.text;
  EXPECT_TRUE(text::AllDigits(""));
  EXPECT_TRUE(text::AllDigits("0123456789"));
  EXPECT_FALSE(text::AllDigits("12a"));
}

// The white space of the C locale, in which the tests run.
TEST(TextTest, IsSpaceIsTheCLocaleSet) {
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(text::IsSpace(static_cast<char>(c)), std::isspace(c) != 0) << c;
  }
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

// Control characters come out as \xHH of their code point; nothing else changes, so a
// second pass leaves the first one's output as it is.
TEST(TextTest, ForTerminalEscapesControlCharactersOnly) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"games/menu.rbf", "games/menu.rbf"},
      {"", ""},
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"},
      {"a\\x1b\\b", "a\\x1b\\b"},  // backslashes as they are
      {"\x1b[2Jx", "\\x1b[2Jx"},
      {"\a", "\\x07"},
      {"\x1b]52;c;SGVsbG8=\x07", "\\x1b]52;c;SGVsbG8=\\x07"},
      {"a\tb\r\n", "a\\x09b\\x0d\\x0a"},
      {"a\x7f", "a\\x7f"},
      {"\x1f \x20", "\\x1f  "},
      {"x\0y"s, "x\\x00y"},
      // C1 in its UTF-8 form, its neighbours beside it.
      {"\xC2\x9B"
       "2J",
       "\\x9b2J"},
      {"\xC2\x80\xC2\x9F\xC2\xA0\xC2\x7F", "\\x80\\x9f\xC2\xA0\xC2\\x7f"},
      // Bytes that are not UTF-8 stay; a lone second byte of C1 is no C1 character.
      {"\x9B\xFF\xC2", "\x9B\xFF\xC2"},
      {"\xE2\xC2\x9B", "\xE2\\x9b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ForTerminal(c.text), c.shown) << c.shown;
    EXPECT_EQ(text::ForTerminal(c.shown), c.shown) << c.shown;
  }
}

}  // namespace
}  // namespace korval
