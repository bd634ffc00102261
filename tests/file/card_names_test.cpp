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

TEST(CardNamesTest, SwapAsciiCase) {
  EXPECT_EQ(SwapAsciiCase("Foo.bin"), "fOO.BIN");
  EXPECT_EQ(SwapAsciiCase("123_-"), "");
}

TEST(CardNamesTest, CharactersCardsRefuse) {
  for (const char* name :
       {"Arcade: Neo", "a*b", "what?", "say \"hi\"", "<x>", "a|b", "tab\tname", "del\x7F"}) {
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
