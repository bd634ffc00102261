// The marker's removal with its file, and the commit that removes markers only, on a
// real temporary directory.
#include "file/partial_marker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "harness/temp_dir.h"

namespace korval::file {
namespace {

namespace fs = std::filesystem;

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// kLink: a link to a file outside the directory, which must never be touched.
enum class Is { kFile, kNothing, kDirectory, kLink };

// False where the system cannot make what is asked (Wine makes no symbolic links).
bool Plant(const std::string& path, Is what, const std::string& outside = "") {
  if (what == Is::kFile) Touch(path);
  if (what == Is::kDirectory) fs::create_directory(path);
  std::error_code failed;
  if (what == Is::kLink) fs::create_symlink(outside, path, failed);
  return !failed;
}

platform::DirectoryTree TreeOf(const std::string& root) {
  platform::DirectoryTree tree;
  EXPECT_TRUE(platform::DirectoryTree::Open(root, tree).ok());
  return tree;
}

// The file goes first and the marker only after it (or when the file had gone already);
// the error is the file's alone, whatever became of the marker.
TEST(PartialMarkerTest, RemoveFileAndMarker) {
  enum class Outcome { kOk, kNotFound, kFailed };
  const struct Case {
    const char* what;
    Is file;
    Is marker;
    Outcome error;
    bool file_left;
    bool marker_left;
    // clang-format off
  } cases[] = {
      {"file and marker",         Is::kFile,      Is::kFile,      Outcome::kOk,       false, false},
      {"file without marker",     Is::kFile,      Is::kNothing,   Outcome::kOk,       false, false},
      {"file gone, marker left",  Is::kNothing,   Is::kFile,      Outcome::kNotFound, false, false},
      {"directory at the file",   Is::kDirectory, Is::kFile,      Outcome::kFailed,   true,  true},
      {"marker that cannot go",   Is::kFile,      Is::kDirectory, Outcome::kOk,       false, true},
      {"link at the file",        Is::kLink,      Is::kFile,      Outcome::kFailed,   true,  true},
      {"link at the marker",      Is::kFile,      Is::kLink,      Outcome::kOk,       false, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    korval::testing::TempDir dir, outside;
    const std::string canary = outside.path() + "/canary";
    Touch(canary);
    const std::string file = dir.path() + "/core.rbf";
    if (!Plant(file, c.file, canary) || !Plant(PartialMarkerPath(file), c.marker, canary)) {
      std::cout << "skipped \"" << c.what << "\": this system makes no symbolic links\n";
      continue;
    }

    const Error err = RemoveFileAndMarker(TreeOf(dir.path()), file);

    EXPECT_EQ(err.ok(), c.error == Outcome::kOk) << err.text();
    EXPECT_EQ(err.IsNotFound(), c.error == Outcome::kNotFound) << err.text();
    EXPECT_EQ(fs::exists(fs::symlink_status(file)), c.file_left);
    EXPECT_EQ(fs::exists(fs::symlink_status(PartialMarkerPath(file))), c.marker_left);
    EXPECT_TRUE(fs::exists(canary));
  }
}

TEST(PartialMarkerTest, CommitRemovesTheMarkersAndKeepsTheFiles) {
  korval::testing::TempDir dir;
  const platform::DirectoryTree tree = TreeOf(dir.path());
  CommitBatch batch(tree, dir.path());
  EXPECT_TRUE(batch.Commit().ok()) << "an empty batch";
  const std::string marked = dir.path() + "/a.rbf";
  const std::string unmarked = dir.path() + "/b.rbf";
  Touch(marked);
  ASSERT_TRUE(WritePartialMarker(tree, marked, {.length = 1, .last_modified = ""}).ok());
  Touch(unmarked);
  batch.Add(marked);
  batch.Add(unmarked);

  EXPECT_TRUE(batch.Commit().ok());
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(fs::exists(marked));
  EXPECT_TRUE(fs::exists(unmarked));
  EXPECT_FALSE(fs::exists(PartialMarkerPath(marked)));
}

}  // namespace
}  // namespace korval::file
