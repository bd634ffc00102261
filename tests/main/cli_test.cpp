// Unit tests of the command line: accepted records, the application name, the layout
// engine and the error report. The user-visible texts are compared end to end in
// tests/e2e/test_cli.py; these cover what the executable cannot show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "cli_layout.h"
#include "cli_text.h"
#include "file/card_names.h"

namespace korval {
namespace {

using Outcome = ParseResult::Outcome;

struct AcceptedCase {
  std::vector<std::string> words;
  std::string command;
  bool no_self_upd;
  std::string arch;
  std::string root;
};

TEST(CommandLineTest, AcceptedRecords) {
  const AcceptedCase cases[] = {
      {{"version"}, "version", false, "", ""},
      {{"-n", "arch-list"}, "arch-list", true, "", ""},
      {{"update", "x", "y"}, "update <arch> <path>", false, "x", "y"},
      {{"update", "x", "y", "-n"}, "update <arch> <path>", true, "x", "y"},
      {{"update", "x", "-n", "y"}, "update <arch> <path>", true, "x", "y"},
      {{"-nn", "update", "x", "y"}, "update <arch> <path>", true, "x", "y"},
      // The last occurrence decides.
      {{"-n", "update", "x", "y", "--no-self-upd=0"}, "update <arch> <path>", false, "x", "y"},
      {{"--no-self-upd=no", "update", "x", "y", "-n"}, "update <arch> <path>", true, "x", "y"},
      {{"update", "x", "y", "--no-self-upd=YES"}, "update <arch> <path>", true, "x", "y"},
      // After "--" every word is plain, even "-n" and another "--".
      {{"update", "--", "-n", "y"}, "update <arch> <path>", false, "-n", "y"},
      {{"update", "--", "--", "-h"}, "update <arch> <path>", false, "--", "-h"},
      {{"--", "update", "x", "y"}, "update <arch> <path>", false, "x", "y"},
      {{"update", "-", "y"}, "update <arch> <path>", false, "-", "y"},
      {{"update", "", ""}, "update <arch> <path>", false, "", ""},
      // The root path is handed on byte for byte.
      {{"update", "x", "/no/such/dir"}, "update <arch> <path>", false, "x", "/no/such/dir"},
      {{"update", "x", "~/card//"}, "update <arch> <path>", false, "x", "~/card//"},
      {{"update", "x", "a\nb\xff"}, "update <arch> <path>", false, "x", "a\nb\xff"},
  };
  for (const AcceptedCase& c : cases) {
    const ParseResult result = ParseCommandLine("upd", c.words);
    SCOPED_TRACE(testing::PrintToString(c.words));
    ASSERT_EQ(result.outcome, Outcome::kAccepted) << result.text;
    EXPECT_EQ(result.record.command, c.command);
    EXPECT_EQ(result.record.no_self_upd, c.no_self_upd);
    EXPECT_EQ(result.record.arch, c.arch);
    EXPECT_EQ(result.record.root, c.root);
  }
}

TEST(CommandLineTest, ErrorsStopAtTheFirstBadWord) {
  // Words after the first error are not looked at: "-x" is never reported.
  const ParseResult result = ParseCommandLine("upd", {"foo", "-x", "--help"});
  EXPECT_EQ(result.outcome, Outcome::kError);
  EXPECT_EQ(result.text, "upd: error: unexpected argument foo\n");
}

TEST(CommandLineTest, SuggestionsCountCharactersNotBytes) {
  // Two substituted characters, but four substituted bytes.
  EXPECT_EQ(ParseCommandLine("upd", {"üpdäte"}).text,
            "upd: error: unexpected argument üpdäte, did you mean \"update\"?\n");
  EXPECT_EQ(ParseCommandLine("upd", {"--hélp"}).text,
            "upd: error: unknown flag --hélp, did you mean \"--help\"?\n");
  // A short flag is one character, never a lone byte of one.
  EXPECT_EQ(ParseCommandLine("upd", {"-nü"}).text,
            "upd: error: unknown flag -ü, did you mean one of \"-h\", \"-n\"?\n");
}

TEST(CommandLineTest, BadBoolValueIsShownInLowerCaseAndQuoted) {
  EXPECT_EQ(ParseCommandLine("upd", {"--no-self-upd=ÉTÉ \"X\""}).text,
            "upd: error: --no-self-upd: bool value must be true, 1, yes, false, 0 or no but got "
            "\"été \\\"x\\\"\"\n");
}

TEST(CommandLineTest, MultiLineMessageIsIndentedByThePrefix) {
  EXPECT_EQ(ParseCommandLine("upd", {"version", "now\nand\nthen"}).text,
            "upd: error: unexpected argument now\n"
            "            and\n"
            "            then\n");
  // The prefix length is counted in bytes of the name.
  EXPECT_EQ(ErrorReport("ü", "a\nb"), "ü: error: a\n           b\n");
}

TEST(CommandLineTest, HelpUsesTheApplicationName) {
  const ParseResult result = ParseCommandLine("upd.exe", {"-h"});
  ASSERT_EQ(result.outcome, Outcome::kHelp);
  EXPECT_TRUE(result.text.starts_with("Usage: upd.exe <command>\n"));
  EXPECT_TRUE(result.text.ends_with(
      "\nRun \"upd.exe <command> --help\" for more information on a command.\n"));
}

struct AppNameCase {
  std::string argv0;
  bool windows_paths;
  std::string name;
};

TEST(AppNameTest, HostPathRules) {
  const AppNameCase cases[] = {
      {"upd", false, "upd"},
      {"./bin/upd", false, "upd"},
      {"/usr/local/bin/upd//", false, "upd"},
      {"C:\\tools\\upd.exe", false, "C:\\tools\\upd.exe"},
      {"/", false, "/"},
      {"", false, "."},
      {"C:\\tools\\upd.exe", true, "upd.exe"},
      {"C:/tools/upd.exe", true, "upd.exe"},
      {"c:upd.exe", true, "upd.exe"},
      {"upd.exe", true, "upd.exe"},
      {"tools\\upd\\", true, "upd"},
      {"\\\\server\\share\\tools\\upd.exe", true, "upd.exe"},
      {"//server/share/upd", true, "upd"},
      {"\\\\server\\share", true, "\\"},
      {"C:\\", true, "\\"},
      {"", true, "."},
  };
  for (const AppNameCase& c : cases) {
    EXPECT_EQ(AppName(c.argv0, c.windows_paths), c.name)
        << c.argv0 << " windows=" << c.windows_paths;
  }
}

TEST(LayoutTest, WrapFillsLinesAtWhiteSpace) {
  EXPECT_EQ(cli::Wrap("  one two\tthree\n four  ", 9),
            (std::vector<std::string>{"one two", "three", "four"}));
  // Width counts characters: "äää äää" is 7 characters in 13 bytes.
  EXPECT_EQ(cli::Wrap("äää äää b", 7), (std::vector<std::string>{"äää äää", "b"}));
  EXPECT_EQ(cli::Wrap("overlong x", 4), (std::vector<std::string>{"overlong", "x"}));
  EXPECT_TRUE(cli::Wrap(" \t ", 10).empty());
}

TEST(LayoutTest, TwoColumnTable) {
  const std::string wide(30, 'w');  // at the limit of a 78-column block
  const std::vector<cli::TableRow> rows = {
      {"-a", "short help"},
      {"--abc", "one two three four"},
      {wide, "alone above"},
  };
  // The left column is 5 wide (the wide cell is excluded); help wraps at 20 - 5 - 4 = 11.
  EXPECT_EQ(cli::TwoColumnTable(rows, 20), (std::vector<std::string>{
                                               "-a       short help",
                                               "--abc    one two",
                                               "         three four",
                                               wide,
                                               "         alone above",
                                           }));
  // At 100 columns the limit is 37, so the 30-character cell takes its place in the table.
  EXPECT_EQ(cli::TwoColumnTable(rows, 100)[2], wide + "    alone above");
}

// KORVAL_VERIFY is "1" or nothing: a value that merely looks like yes is refused rather
// than taken to mean a card left unchecked, or checked against the user's intent.
TEST(CommandLineTest, VerifySetting) {
  const struct {
    const char* value;
    bool on;
    bool refused;
  } cases[] = {
      {nullptr, false, false}, {"", false, false},    {"1", true, false},  {"0", false, true},
      {"yes", false, true},    {"true", false, true}, {" 1", false, true}, {"1 ", false, true},
      {"01", false, true},     {"11", false, true},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? c.value : "(unset)";
    bool on = !c.on;
    const Error err = ParseVerify(c.value, on);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << shown;
    EXPECT_EQ(on, c.on) << shown;
    if (c.refused) {
      EXPECT_EQ(err.text(), "KORVAL_VERIFY=\"" + shown +
                                "\": set it to 1 to verify the card's files, or leave it empty")
          << shown;
    }
  }
}

TEST(LayoutTest, JoinLinesDropsTrailingSpaces) {
  EXPECT_EQ(cli::JoinLines({"a  ", "   ", "", " b"}), "a\n\n\n b\n");
}

TEST(TextTest, EditDistanceAndLowerCase) {
  EXPECT_EQ(cli::EditDistance("", "update"), 6u);
  EXPECT_EQ(cli::EditDistance("--hlep", "--help"), 2u);
  EXPECT_EQ(cli::EditDistance("--no-self-update", "--no-self-upd"), 3u);
  EXPECT_EQ(cli::EditDistance("\xff", "\xfe"), 1u);  // stray bytes count as one character each
  EXPECT_EQ(cli::LowerCase("MAYBE Ñ Ω Ж Ё \xff"), "maybe ñ ω ж ё \xff");
}

// The command line lowers case as a card folds it, letter for letter: the two once
// disagreed about the Greek capitals with dialytika.
TEST(TextTest, LowerCaseIsTheCardsFolding) {
  for (const char* text : {"ΪΫ", "ĀŸŹ", "ΑΩ ΐ ά", "ЀЏАЯ", "×ß", "\xC0\x81\xCE"}) {
    EXPECT_EQ(cli::LowerCase(text), file::FoldCase(text)) << text;
  }
  EXPECT_EQ(cli::LowerCase("ΪΫ"), "ϊϋ");
}

}  // namespace
}  // namespace korval
