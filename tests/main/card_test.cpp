// The card as a run finds it: its case rule, found on the card itself, and whether it is
// still there.
#include "card.h"

#include <gtest/gtest.h>

#include <filesystem>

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
