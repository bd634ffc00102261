// SupersededFiles: which older releases a fresh core file replaces on the card.
#include "superseded.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file/md5_hex.h"
#include "file/partial_marker.h"
#include "file/scan.h"
#include "harness/temp_dir.h"

namespace korval {
namespace {

file::File Entry(std::string path, std::string name, std::string core = "") {
  file::File entry;
  entry.id = "remote-" + name;
  entry.path = std::move(path);
  entry.name = std::move(name);
  entry.core = std::move(core);
  return entry;
}

std::vector<std::string> Names(const std::vector<file::File>& files) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const file::File& f : files) names.push_back(f.path + "/" + f.name);
  return names;
}

// Only what the catalog no longer wants goes, each file once a run; a cut release (a
// marked file the scan does not list) goes too unless it is asked not to.
TEST(SupersededFilesTest, OlderReleasesOfTheSameCoreInItsDirectory) {
  const korval::testing::TempDir dir;
  for (const char* name : {"cores/neo_2020.rbf", "cores/neo_2021.rbf", "cores/neo_2024.rbf",
                           "cores/neon_2020.rbf", "games/neo_2019.rbf", "cores/neo_2023.rbf"}) {
    dir.Write(name, "x");
  }
  dir.Write("cores/" + file::PartialMarkerName("neo_2023.rbf"), "");
  file::Catalog local;
  ASSERT_FALSE(file::GetLocalCatalog(dir.path(), "", 0, local));
  Card card;
  ASSERT_FALSE(Card::Open(dir.path(), local, card));

  const file::File written = Entry("cores", "neo_2024.rbf", "neo");
  file::Catalog remote;
  remote.Append(written);
  remote.Append(Entry("cores", "neo_2021.rbf", "neo"));  // still wanted by its name
  const FirstByKey remote_keys(remote, card);
  SupersededFiles superseded(local, remote, card, remote_keys);
  EXPECT_EQ(Names(superseded.Take(written, false)),
            (std::vector<std::string>{"cores/neo_2020.rbf"}));
  EXPECT_EQ(Names(superseded.Take(written)), (std::vector<std::string>{"cores/neo_2023.rbf"}));
  EXPECT_TRUE(superseded.Take(written).empty());
  EXPECT_TRUE(superseded.Take(Entry("cores", "plain.bin")).empty());

  // Still wanted under another name: the catalog lists the card's ID of it.
  file::File renamed = Entry("other", "renamed.rbf");
  renamed.id = file::Md5Hex("cores/neo_2020.rbf");
  remote.Append(renamed);
  const FirstByKey keys_with_renamed(remote, card);
  SupersededFiles again(local, remote, card, keys_with_renamed);
  EXPECT_EQ(Names(again.Take(written)), (std::vector<std::string>{"cores/neo_2023.rbf"}));
}

// A card of many folders and cores: each core's look-up finds the older releases of its own
// folder and nothing of another, whichever cores share a folder or a name elsewhere.
TEST(SupersededFilesTest, EachCoreFindsOnlyItsOwnFolderAmongMany) {
  const korval::testing::TempDir dir;
  constexpr int kFolders = 40, kCores = 6, kReleases = 3;
  const auto name = [](int core, int release) { return fmt::format("c{}_{}.rbf", core, release); };
  for (int f = 0; f < kFolders; ++f) {
    for (int c = 0; c < kCores; ++c) {
      for (int r = 0; r < kReleases; ++r) dir.Write(fmt::format("d{}/{}", f, name(c, r)), "x");
    }
  }
  file::Catalog local;
  ASSERT_FALSE(file::GetLocalCatalog(dir.path(), "", 0, local));
  Card card;
  ASSERT_FALSE(Card::Open(dir.path(), local, card));
  file::Catalog remote;  // the newest release of each core
  for (int f = 0; f < kFolders; ++f) {
    for (int c = 0; c < kCores; ++c) {
      remote.Append(Entry(fmt::format("d{}", f), name(c, kReleases - 1), fmt::format("c{}", c)));
    }
  }
  const FirstByKey remote_keys(remote, card);
  SupersededFiles superseded(local, remote, card, remote_keys);
  for (const file::File& written : remote) {
    std::vector<std::string> older;
    for (int r = 0; r < kReleases - 1; ++r) {
      older.push_back(written.path + "/" + name(std::stoi(written.core.substr(1)), r));
    }
    EXPECT_EQ(Names(superseded.Take(written, false)), older) << written.path << " " << written.name;
  }
  for (const file::File& written : remote) EXPECT_TRUE(superseded.Take(written, false).empty());
}

}  // namespace
}  // namespace korval
