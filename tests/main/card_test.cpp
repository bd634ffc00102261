// The card as a run finds it: its case rule, found on the card itself, and whether it is
// still there.
#include "card.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "file/scan.h"
#include "harness/temp_dir.h"

namespace korval {
namespace {

Card OpenCard(const std::string& root) {
  file::Catalog local;
  EXPECT_FALSE(file::GetLocalCatalog(root, "", 0, local));
  Card card;
  EXPECT_FALSE(Card::Open(root, local, card));
  return card;
}

// Whether the file system of `dir` finds a file under a case-swapped name: the truth the
// card's own answer must match (Linux test directories keep case, Wine's fold it).
bool FoldsHere(const korval::testing::TempDir& dir) {
  dir.Write("truth", "");
  const bool folds = std::filesystem::exists(dir.path() + "/TRUTH");
  std::filesystem::remove(dir.path() + "/truth");
  return folds;
}

// An empty card is asked with a probe file, which must not stay behind; a card with files
// is asked with one of them.
TEST(CardTest, CaseRuleFoundOnTheCardItself) {
  const korval::testing::TempDir dir;
  const bool folds = FoldsHere(dir);
  EXPECT_EQ(OpenCard(dir.path()).folds_case(), folds);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  dir.Write("Cores/Neo.rbf", "x");
  const Card card = OpenCard(dir.path());
  EXPECT_EQ(card.folds_case(), folds);
  EXPECT_EQ(card.Key("Cores", "Neo.rbf"), folds ? "cores/neo.rbf" : "Cores/Neo.rbf");
}

// Two names in one directory that differ only in letter case: the card keeps case,
// whatever kind of file each is. The case-swapped look-up of the one the scan sees finds
// the other, which is not the same file.
TEST(CardTest, TwoSpellingsInOneDirectoryKeepCase) {
  const struct Case {
    const char* what;
    std::vector<const char*> files;
    const char* folder;  // made empty, "" for none
  } cases[] = {
      {"a file and a folder", {"a"}, "A"},
      {"a file and a folder, in a folder", {"games/foo.bin"}, "games/FOO.BIN"},
      {"a file and a folder with a file, which the scan sees first", {"a", "A/x"}, ""},
      {"two files", {"a", "A"}, ""},
  };
  for (const Case& c : cases) {
    const korval::testing::TempDir dir;
    if (FoldsHere(dir)) GTEST_SKIP() << "this file system folds letter case: one name of two";
    for (const char* file : c.files) dir.Write(file, "x");
    if (*c.folder != '\0') std::filesystem::create_directories(dir.path() + "/" + c.folder);
    EXPECT_FALSE(OpenCard(dir.path()).folds_case()) << c.what;
  }
}

TEST(CardTest, StillThereUntilTheRootGoes) {
  Card card;
  {
    const korval::testing::TempDir dir;
    card = OpenCard(dir.path());
    EXPECT_TRUE(card.StillThere());
  }
  EXPECT_FALSE(card.StillThere());
  Card missing;
  EXPECT_TRUE(Card::Open(card.root(), file::Catalog(), missing));
}

}  // namespace
}  // namespace korval
