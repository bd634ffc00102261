#include "entry_guard.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace korval {
namespace {

file::File Entry(std::string path, std::string name) {
  file::File f;
  f.path = std::move(path);
  f.name = std::move(name);
  return f;
}

// Segments that Windows turns into "." or "..", and names it would store under another
// name, are refused there only; elsewhere the file system keeps them as they are.
TEST(EntryGuardTest, WindowsNameRules) {
  const bool windows = platform::UsesWindowsPaths();
  struct Case {
    const char* path;
    const char* name;
    bool escapes_on_windows;
    bool problem_on_windows;
  } cases[] = {
      {"x", ". ", true, true},          {"x", "...", true, true},
      {".. ", "a", true, true},         {"x", "trail.", false, true},
      {"x ", "a", false, true},         {"x", "nul.rbf", false, true},
      {"games", "a.rbf", false, false}, {"x", ".hidden", false, false},
  };
  for (const Case& c : cases) {
    const file::File e = Entry(c.path, c.name);
    EXPECT_EQ(EscapesRoot(e), windows && c.escapes_on_windows) << c.path << "/" << c.name;
    EXPECT_EQ(NameProblem(e).has_value(), windows && c.problem_on_windows)
        << c.path << "/" << c.name;
  }
  EXPECT_TRUE(EscapesRoot(Entry("a/../b", "x")));
  if (windows) {
    EXPECT_EQ(*NameProblem(Entry("x", "trail.")),
              "the name \"trail.\" cannot be stored on Windows: it ends in a dot or a space");
  }
}

}  // namespace
}  // namespace korval
