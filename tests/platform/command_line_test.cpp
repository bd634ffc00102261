// The quoting of arguments into one Windows command line. The Windows tests also start a
// real child with these arguments and compare what it received.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korval::platform {
namespace {

TEST(CommandLineTest, QuotesByTheWindowsRules) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      // Backslashes mean themselves unless a quote follows them.
      {"C:\\tools\\upd.exe", "C:\\tools\\upd.exe"},
      {"C:\\Program Files\\upd.exe", "\"C:\\Program Files\\upd.exe\""},
      {"trailing\\", "trailing\\"},
      {"D:\\my card\\", "\"D:\\my card\\\\\""},
      {"a\\\\b c\\\\", "\"a\\\\b c\\\\\\\\\""},
      {"back\\\"quote", "\"back\\\\\\\"quote\""},
      {"\\\\server\\share", "\\\\server\\share"},
      {"日本 é", "\"日本 é\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteWindowsArgument(c.argument), c.quoted) << c.argument;
  }
}

TEST(CommandLineTest, JoinsQuotedArgumentsWithBlanks) {
  EXPECT_EQ(WindowsCommandLine({"C:\\t\\u.exe", "-n", "update", "neo", "D:\\"}),
            "C:\\t\\u.exe -n update neo D:\\");
  EXPECT_EQ(WindowsCommandLine({"u.exe", "", "a b"}), "u.exe \"\" \"a b\"");
}

}  // namespace
}  // namespace korval::platform
