// Path text by either system's rules; the host's own rules are whichever this build has.
#include "platform/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace korval::platform {
namespace {

TEST(PathTest, WindowsVolumePrefix) {
  struct Case {
    std::string path;
    std::string volume;
  };
  const std::vector<Case> cases = {
      {"C:", "C:"},
      {"c:\\card\\a.rbf", "c:"},
      {"z:relative", "z:"},
      {"1:\\x", ""},  // not a drive letter
      {":\\x", ""},
      {"C", ""},
      {"\\card", ""},  // rooted, but on no named volume
      {"/card", ""},
      {"\\\\\\x", ""},  // three separators name no server
      {"\\\\server\\share\\dir\\a.rbf", "\\\\server\\share"},
      {"//server/share/a.rbf", "//server/share"},
      {"\\\\server/share", "\\\\server/share"},
      {"\\\\server", "\\\\server"},
      {"\\\\server\\", "\\\\server\\"},
      {"\\\\?\\C:\\card\\a.rbf", "\\\\?\\C:"},
      {"\\\\.\\COM1", "\\\\.\\COM1"},
      {"\\\\?\\UNC\\server\\share\\a.rbf", "\\\\?\\UNC\\server\\share"},
      {"\\\\?\\unc\\server", "\\\\?\\unc\\server"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowsVolumeLength(c.path), c.volume.size()) << c.path;
  }
}

TEST(PathTest, DirectoryPartByEitherRules) {
  struct Case {
    std::string path;
    bool windows_paths;
    std::string directory;
  };
  const std::vector<Case> cases = {
      {"/media/card/a.rbf", false, "/media/card"},
      {"card/sub/", false, "card/sub"},
      {"/a.rbf", false, "/"},
      {"a.rbf", false, "."},
      {"", false, "."},
      {"C:\\card\\a.rbf", false, "."},  // a backslash is part of a POSIX name
      {"C:\\card\\a.rbf", true, "C:\\card"},
      {"C:\\card/sub\\a.rbf", true, "C:\\card/sub"},
      {"C:/card/a.rbf", true, "C:/card"},
      {"\\a.rbf", true, "/"},
      {"a.rbf", true, "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirectoryPart(c.path, c.windows_paths), c.directory)
        << c.path << " windows=" << c.windows_paths;
  }
  // The one-argument forms follow the host.
  const bool windows = UsesWindowsPaths();
  EXPECT_EQ(DirectoryPart("x\\y/z\\a"), DirectoryPart("x\\y/z\\a", windows));
  EXPECT_EQ(LastSeparator("x\\y/z\\a"), LastSeparator("x\\y/z\\a", windows));
  EXPECT_EQ(LastSeparator("x\\y/z\\a", false), 3u);
  EXPECT_EQ(LastSeparator("x\\y/z\\a", true), 5u);
}

}  // namespace
}  // namespace korval::platform
