#include "file/card_names.h"

#include <gtest/gtest.h>

namespace korval::file {
namespace {

TEST(CardNamesTest, FoldCaseFoldsWhatCardsFold) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Games/Amstrad_R2.RBF", "games/amstrad_r2.rbf"},
      {"Gr\xC3\x96\xC3\x9F"
       "e",
       "gr\xC3\xB6\xC3\x9F"
       "e"},                                                     // Ö folds, ß stays
      {"\xC3\x97", "\xC3\x97"},                                  // ×: not a letter
      {"\xC4\x8C\xC5\x81\xC5\xB8", "\xC4\x8D\xC5\x82\xC3\xBF"},  // ČŁŸ
      {"\xCE\xA3\xCE\xB1", "\xCF\x83\xCE\xB1"},                  // Σα
      {"\xD0\x96\xD0\x81", "\xD0\xB6\xD1\x91"},                  // ЖЁ
      {"\xE2\x80\xA6\xC3", "\xE2\x80\xA6\xC3"},  // three bytes kept, a cut byte kept
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FoldCase(c.in), c.out) << c.in;
}

// The first and last letter of each folded range, the gaps inside them and the code
// points just outside: an off-by-one in a range bound shows here.
TEST(CardNamesTest, FoldCaseRangeEdges) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\xC3\x80\xC3\x9E", "\xC3\xA0\xC3\xBE"},                  // À Þ: Latin-1's first and last
      {"\xC2\xBF\xC3\x9F", "\xC2\xBF\xC3\x9F"},                  // ¿ ß: just outside
      {"\xC4\x80\xC4\xB6", "\xC4\x81\xC4\xB7"},                  // Ā Ķ
      {"\xC4\xB8\xC4\xB9\xC5\x87", "\xC4\xB8\xC4\xBA\xC5\x88"},  // ĸ stays; Ĺ Ň
      {"\xC5\x89\xC5\x8A\xC5\xB6", "\xC5\x89\xC5\x8B\xC5\xB7"},  // ŉ stays; Ŋ Ŷ
      {"\xC5\xB9\xC5\xBD\xC5\xBF", "\xC5\xBA\xC5\xBE\xC5\xBF"},  // Ź Ž; ſ stays
      {"\xCE\x91\xCE\xA9", "\xCE\xB1\xCF\x89"},                  // Α Ω
      {"\xCE\xAA\xCE\xAB", "\xCF\x8A\xCF\x8B"},                  // Ϊ Ϋ: capitals with dialytika
      {"\xCE\x90\xCE\xA2\xCE\xAC", "\xCE\x90\xCE\xA2\xCE\xAC"},  // ΐ, the gap U+03A2, ά
      {"\xD0\x80\xD0\x8F", "\xD1\x90\xD1\x9F"},                  // Ѐ Џ: the block before А
      {"\xD0\x90\xD0\xAF", "\xD0\xB0\xD1\x8F"},                  // А Я
      {"\xD0\xB0\xD1\x9F\xD1\xA0", "\xD0\xB0\xD1\x9F\xD1\xA0"},  // а џ stay; Ѡ is not folded
      {"\xC0\x81\xCE", "\xC0\x81\xCE"},  // an overlong form and a cut sequence, byte for byte
  };
  for (const Case& c : cases) EXPECT_EQ(FoldCase(c.in), c.out) << c.in;
}

TEST(CardNamesTest, SwapAsciiCase) {
  EXPECT_EQ(SwapAsciiCase("Foo.bin"), "fOO.BIN");
  // A name without an ASCII letter gives an empty text, not the name itself.
  EXPECT_EQ(SwapAsciiCase("123_-"), "");
}

TEST(CardNamesTest, CharactersCardsRefuse) {
  for (const char* name : {"Arcade: Neo", "a*b", "what?", "say \"hi\"", "<x>", "a|b", "tab\tname",
                           "del\x7F", "back\\slash"}) {
    EXPECT_TRUE(HasCardRefusedCharacter(name)) << name;
  }
  for (const char* name : {"Arcade Neo", "a.b",
                           "Gr\xC3\xB6\xC3\x9F"
                           "e",
                           "x+y=z", "[1]"}) {
    EXPECT_FALSE(HasCardRefusedCharacter(name)) << name;
  }
}

TEST(CardNamesTest, NamesWindowsCannotHold) {
  struct Case {
    const char* name;
    bool refused;
  } cases[] = {
      {"trail.", true},   {"dots..", true},   {"space ", true},   {". ", true},     {"CON", true},
      {"nul.txt", true},  {"Com1.rbf", true}, {"LPT9", true},     {"aux.x", true},  {"COM0", false},
      {"CONSOLE", false}, {"a.b", false},     {".hidden", false}, {"com10", false}, {"x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowsNameProblem(c.name) != WindowsNameIssue::kNone, c.refused) << c.name;
  }
  EXPECT_EQ(WindowsNameProblem("Com1.rbf"), WindowsNameIssue::kDeviceName);
  EXPECT_EQ(WindowsNameProblem("x "), WindowsNameIssue::kTrailingDotOrSpace);
}

}  // namespace
}  // namespace korval::file
