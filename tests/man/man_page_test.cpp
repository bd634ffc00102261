/*
 * Checks that text put into a roff man page keeps its meaning and that the page covers the
 * program's whole command line. RoffText is tested alone first; the test of the real grammar then
 * uses it to build the strings it looks for. The last test spells its escaped strings out by hand,
 * so it holds RoffText's work inside ManPage to fixed results.
 */
#include "man_page.h"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_grammar.h"

namespace korval::man {
namespace {

// Roff takes a dot or quote as a control character only at the start of a line, so one in the
// middle stays bare. A newline becomes a space, or what follows it would start a line.
TEST(RoffTextTest, EscapesWhatRoffWouldRead) {
  static const struct {
    std::string_view text, want;
  } kCases[] = {
      {"plain text", "plain text"},
      {"--no-self-upd", "\\-\\-no\\-self\\-upd"},
      {"a\\b", "a\\eb"},
      {".starts with a dot", "\\&.starts with a dot"},
      {"'quoted", "\\&'quoted"},
      {"in the .middle", "in the .middle"},
      {"two\nlines", "two lines"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(RoffText(c.text), c.want) << c.text;
}

// The page carries every name and help text of the declaration, so it can never drift
// from --help.
TEST(ManPageTest, HoldsTheWholeCommandLineDeclaration) {
  const cli::Grammar& grammar = cli::ProgramGrammar();
  const std::string page = ManPage(grammar, "korval-updater", "v9.9.9");
  EXPECT_TRUE(page.starts_with(".TH KORVAL\\-UPDATER 1 \"\" \"korval\\-updater v9.9.9\""));
  for (const cli::FlagDecl& flag : grammar.flags) {
    // The page holds escaped text: a flag no-self-upd stands there as \-\-no\-self\-upd, which a
    // search for the raw name would miss.
    EXPECT_NE(page.find(RoffText(fmt::format("--{}", flag.long_name))), std::string::npos)
        << flag.long_name;
    EXPECT_NE(page.find(RoffText(flag.help)), std::string::npos) << flag.help;
  }
  for (const cli::CommandDecl& command : grammar.commands) {
    EXPECT_NE(page.find("\\fB" + RoffText(command.name) + "\\fR"), std::string::npos)
        << command.name;
    EXPECT_NE(page.find(RoffText(command.help)), std::string::npos) << command.help;
    for (const cli::ArgDecl& arg : command.args) {
      EXPECT_NE(page.find(fmt::format("\\fI<{}>\\fR", RoffText(arg.name))), std::string::npos)
          << arg.name;
      EXPECT_NE(page.find(RoffText(arg.help)), std::string::npos) << arg.help;
    }
  }
  for (std::string_view section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                                   "WHAT A RUN DOES", "ENVIRONMENT", "EXIT STATUS", "FILES"}) {
    // The newlines on both sides make the heading match as a whole line.
    EXPECT_NE(page.find(fmt::format("\n.SH {}\n", section)), std::string::npos) << section;
  }
}

// A declaration with texts that roff would misread still gives a page of plain lines.
TEST(ManPageTest, NoDeclaredTextBecomesARequest) {
  cli::Grammar grammar{
      .flags = {{"help", "h", ".Show help.", nullptr}},
      .commands = {{"run", "'Run \\ it -now.", {{"where", ".here", nullptr}}}},
  };
  const std::string page = ManPage(grammar, "tool", "v1");
  // The leading newline proves that the text begins a line, where its dot would count without the
  // \& before it.
  EXPECT_NE(page.find("\n\\&.Show help.\n"), std::string::npos);
  EXPECT_NE(page.find("\n\\&'Run \\e it \\-now.\n"), std::string::npos);
  EXPECT_NE(page.find("\n\\&.here\n"), std::string::npos);
}

}  // namespace
}  // namespace korval::man
