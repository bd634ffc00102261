// FirstByKey: which entry in catalog order owns a name on the card.
#include "first_by_key.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "file/scan.h"
#include "harness/temp_dir.h"

namespace korval {
namespace {

file::File Entry(std::string id, std::string path, std::string name) {
  return file::File{std::move(id), std::move(path), std::move(name), "", "", 0, {}, {}, ""};
}

// A catalog may list one name twice: the first listing owns it, whatever the order of
// the index's hashes.
TEST(FirstByKeyTest, FirstListingOwnsTheName) {
  const korval::testing::TempDir dir;
  Card card;
  ASSERT_FALSE(Card::Open(dir.path(), file::Catalog(), card));
  file::Catalog catalog;
  for (int i = 0; i < 200; ++i) {
    catalog.Append(Entry(fmt::format("f{}", i), "c", std::to_string(i)));
  }
  catalog.Append(Entry("dup-1", "c", "same.rbf"));
  catalog.Append(Entry("other", "C", "same.rbf"));
  catalog.Append(Entry("dup-2", "c", "same.rbf"));
  const FirstByKey index(catalog, card);

  // Where the card folds case (the test directory under Wine), the other spellings are
  // the same name; elsewhere names of their own.
  const bool folds = card.folds_case();
  EXPECT_EQ(index.First("c", "same.rbf"), 200u);
  EXPECT_EQ(index.First("C", "same.rbf"), folds ? 200u : 201u);
  EXPECT_EQ(index.First("c", "SAME.rbf"), folds ? 200u : FirstByKey::kNone);
  EXPECT_EQ(index.First("c", "17"), 17u);
  file::File found;
  ASSERT_TRUE(index.Find("C", "same.rbf", found));
  EXPECT_EQ(found.id, folds ? "dup-1" : "other");
  EXPECT_FALSE(index.Find("c", "missing", found));
}

}  // namespace
}  // namespace korval
