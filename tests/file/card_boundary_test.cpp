// The card's boundary on a real temporary directory: whether the card is still there.
#include "file/card_boundary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/temp_dir.h"

namespace korval::file {
namespace {

TEST(CardBoundaryTest, StillThereOnlyOnTheDeviceNoted) {
  korval::testing::TempDir dir;
  const std::string root = dir.path() + "/card";
  std::filesystem::create_directory(root);
  CardBoundary noted;
  ASSERT_TRUE(CardBoundary::Note(root, noted).ok());
  // The device is dereferenced below, so the test must stop here without one.
  ASSERT_TRUE(noted.device().has_value());
  EXPECT_EQ(noted.root(), root);

  EXPECT_TRUE(noted.StillThere());
  // The root still exists here, so only the differing device number can make this false.
  EXPECT_FALSE(CardBoundary(root, *noted.device() + 1).StillThere()) << "another device";
  EXPECT_TRUE(CardBoundary().StillThere());

  // The same missing directory gives both answers below: false for noted, which holds a device,
  // and true for a boundary built from the root alone.
  std::filesystem::remove(root);
  EXPECT_FALSE(noted.StillThere());
  EXPECT_TRUE(CardBoundary(root).StillThere()) << "without a device nothing is checked";
  CardBoundary gone;
  EXPECT_TRUE(CardBoundary::Note(root, gone).IsNotFound());
}

}  // namespace
}  // namespace korval::file
