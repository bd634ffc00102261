// The card as a run finds it: its case rule, found on the card itself, and whether it is
// still there.
#include "card.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "file/scan.h"
#include "main/temp_dir.h"

namespace korval {
namespace {

Card OpenCard(const std::string& root) {
  file::Catalog local;
  EXPECT_FALSE(file::GetLocalCatalog(root, "", 0, local));
  Card card;
  EXPECT_FALSE(Card::Open(root, local, card));
  return card;
}

// The test directory keeps letter case, as the build machines' disks do. An empty card is
// asked with a probe file, which must not stay behind.
TEST(CardTest, CaseRuleFoundOnTheCardItself) {
  const korval::testing::TempDir dir;
  EXPECT_FALSE(OpenCard(dir.path()).folds_case());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  dir.Write("Cores/Neo.rbf", "x");
  const Card card = OpenCard(dir.path());
  EXPECT_FALSE(card.folds_case());
  EXPECT_EQ(card.Key("Cores", "Neo.rbf"), "Cores/Neo.rbf");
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
