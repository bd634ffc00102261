#include "file/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/md5_hex.h"
#include "file/partial_marker.h"

namespace korval::file {
namespace {

namespace fs = std::filesystem;

// Runs as the unprivileged "nobody" while it lives when the process is the superuser
// (whose saved user ID lets it return), since permission bits do not stop the superuser;
// does nothing for other users.
class Unprivileged {
 public:
  Unprivileged() {
    if (geteuid() == 0 && seteuid(kNobody) == 0) dropped_ = true;
  }
  ~Unprivileged() {
    if (dropped_ && seteuid(0) != 0) std::abort();
  }
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;

 private:
  static constexpr uid_t kNobody = 65534;
  bool dropped_ = false;
};

// A real card in a fresh temporary directory, removed afterwards.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korval-scan-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& dir : locked_) chmod(dir.c_str(), 0755);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string At(const std::string& rel) const { return root_ + "/" + rel; }
  void Dir(const std::string& rel) { fs::create_directories(At(rel)); }
  void Touch(const std::string& rel, int64_t mtime = 1600000000) {
    fs::create_directories(fs::path(At(rel)).parent_path());
    std::ofstream(At(rel)).put('x');
    timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, At(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  static bool CanList(const std::string& dir) {
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) return false;
    closedir(handle);
    return true;
  }
  // Takes all permission bits from a directory; the directories above it are opened to
  // everyone, whatever the umask made them.
  void Lock(const std::string& rel) {
    chmod(root_.c_str(), 0755);
    for (size_t end = rel.find('/'); end != std::string::npos; end = rel.find('/', end + 1)) {
      chmod(At(rel.substr(0, end)).c_str(), 0755);
    }
    std::string dir = At(rel);
    chmod(dir.c_str(), 0);
    locked_.push_back(dir);
  }
  Catalog Scan() {
    Catalog catalog;
    Error err = GetLocalCatalog(root_, "", 0, catalog);
    EXPECT_FALSE(err) << err.text();
    return catalog;
  }
  // Path + "/" + Name of each entry of a catalog or a list of entries.
  template <typename Entries>
  static std::vector<std::string> Files(const Entries& entries) {
    std::vector<std::string> out;
    for (const File& f : entries) out.push_back(f.path + "/" + f.name);
    return out;
  }

  std::string root_;
  std::vector<std::string> locked_;
};

using Names = std::vector<std::string>;

TEST_F(ScanTest, EmptyCardAndEmptyDirectoriesGiveNoEntries) {
  EXPECT_TRUE(Scan().empty());
  Dir("games/extra/deeper");
  Dir("cores");
  EXPECT_TRUE(Scan().empty());
}

TEST_F(ScanTest, EntriesAreADepthFirstWalkInByteOrder) {
  Touch("a.rbf");
  Touch("B.rbf");
  Touch("games/z.bin");
  Touch("games/Extra/x.bin");
  Touch("games/extra/y.bin");
  Touch("Games/q.bin");
  Touch("\xC3\xA9t\xC3\xA9.txt");
  Touch("zz");
  EXPECT_EQ(Files(Scan()),
            (Names{"/B.rbf", "Games/q.bin", "/a.rbf", "games/Extra/x.bin", "games/extra/y.bin",
                   "games/z.bin", "/zz", "/\xC3\xA9t\xC3\xA9.txt"}));
}

TEST_F(ScanTest, DotNamesAreSkippedWithEverythingBelowThem) {
  Touch(".git/config");
  Touch(".git/objects/Amstrad_r1.rbf");
  Touch(".Trashes/501/a.rbf");
  Touch("._foo.rbf");
  Touch("games/.hidden.rbf");
  Touch("games/.cache/x.rbf");
  Touch("games/visible.rbf");
  Touch("._Amstrad_r17.rbf");
  EXPECT_EQ(Files(Scan()), (Names{"games/visible.rbf"}));
}

// A file that is still being written carries a marker and never counts as present; the
// marker's name stays short whatever the file's name.
TEST_F(ScanTest, MarkedFilesAreNotPresent) {
  const std::string longest(255, 'n');
  Touch("games/partial.rbf");
  Touch("games/" + PartialMarkerName("partial.rbf"));
  Touch("games/whole.rbf");
  Touch("games/" + longest);
  Touch("games/" + PartialMarkerName(longest));
  Touch("other/partial.rbf");            // the same name elsewhere is not marked
  Touch(PartialMarkerName("gone.rbf"));  // a marker whose file is gone is harmless
  EXPECT_EQ(Files(Scan()), (Names{"games/whole.rbf", "other/partial.rbf"}));
}

// What the scan hides as the program's own it tells on request: each marked file as an
// entry (dot names too), and each marker of nothing beside it, a directory included.
TEST_F(ScanTest, HiddenFilesAreTold) {
  Touch("games/partial.rbf", 1700000000);
  Touch("games/" + PartialMarkerName("partial.rbf"));
  Touch("games/whole.rbf");
  Touch("games/.dotted");
  Touch("games/" + PartialMarkerName(".dotted"));
  Dir("games/folder");
  Touch("games/" + PartialMarkerName("folder"));
  Touch(PartialMarkerName("gone.rbf"));
  Touch(".hidden/x.rbf");  // below a dot name nothing is looked at
  Touch(".hidden/" + PartialMarkerName("x.rbf"));
  HiddenFiles hidden;
  hidden.lone_markers.push_back("left from before");
  Catalog catalog;
  ASSERT_FALSE(GetLocalCatalog(root_, "", 0, catalog, &hidden));
  EXPECT_EQ(Files(catalog), (Names{"games/whole.rbf"}));
  EXPECT_EQ(Files(catalog), Files(Scan()));

  ASSERT_EQ(Files(hidden.marked), (Names{"games/.dotted", "games/partial.rbf"}));
  const File& partial = hidden.marked[1];
  EXPECT_EQ(partial.id, Md5Hex("games/partial.rbf"));
  EXPECT_EQ(partial.timestamp, 1700000000);
  // A level's lone markers come once it has been read, its subdirectories' first.
  EXPECT_EQ(hidden.lone_markers,
            (Names{"games/" + PartialMarkerName("folder"), "/" + PartialMarkerName("gone.rbf")}));
}

TEST_F(ScanTest, EntryFieldsFollowPathNameAndListing) {
  Touch("cores/Amstrad_r17.rbf", 1234567890);
  Touch("a.rbf", 86400);
  Touch("games/extra/readme.txt", 1700000000);
  const Catalog catalog = Scan();
  ASSERT_EQ(catalog.size(), 3u);

  File want;
  want.id = Md5Hex("/a.rbf");
  want.path = "";
  want.name = "a.rbf";
  want.timestamp = 86400;
  want.size = 1;  // the file's length
  EXPECT_EQ(catalog[0], want);

  want.id = Md5Hex("cores/Amstrad_r17.rbf");
  want.path = "cores";
  want.name = "Amstrad_r17.rbf";
  want.core = "Amstrad";
  want.version = "r17";
  want.timestamp = 1234567890;
  EXPECT_EQ(catalog[1], want);

  EXPECT_EQ(catalog[2].path, "games/extra");
  EXPECT_EQ(catalog[2].id, Md5Hex("games/extra/readme.txt"));
  EXPECT_EQ(catalog[2].timestamp, 1700000000);
  EXPECT_TRUE(catalog[2].core.empty());

  // The scan's identifiers are what the lookups of the sync run find.
  File found;
  EXPECT_FALSE(catalog.Find(Md5Hex("cores/Amstrad_r17.rbf"), found));
  EXPECT_TRUE(catalog.PathExists(""));
  EXPECT_TRUE(catalog.PathExists("games/extra"));
  EXPECT_FALSE(catalog.PathExists("games"));
}

struct CoreCase {
  const char* name;
  const char* core;  // nullptr: not a core file
  const char* version;
};

const CoreCase kCoreCases[] = {
    {"Amstrad_r17.rbf", "Amstrad", "r17"},
    {"Sega_MS_r2.rbf", "Sega", "MS_r2"},
    {"Game-Boy_v-1_2.rbf", "Game-Boy", "v-1_2"},
    {"A_1.rbf", "A", "1"},
    {"A__.rbf", "A", "_"},
    {"-_-.rbf", "-", "-"},
    {"Amstrad.rbf", nullptr, nullptr},
    {"Amstrad_r17.RBF", nullptr, nullptr},
    {"Amstrad_r1.7.rbf", nullptr, nullptr},
    {"_r17.rbf", nullptr, nullptr},
    {"Amstrad_.rbf", nullptr, nullptr},
    {"Amstrad_r17.rbf.bak", nullptr, nullptr},
    {"Amstrad_r17rbf", nullptr, nullptr},
    {"Am strad_r17.rbf", nullptr, nullptr},
    {"Amstr\xC3\xA4"
     "d_r17.rbf",
     nullptr, nullptr},
    {"Amstrad_r17.rbf\n", nullptr, nullptr},
    {"_.rbf", nullptr, nullptr},
};

TEST_F(ScanTest, CoreAndVersionComeFromTheWholeName) {
  for (const CoreCase& c : kCoreCases) Touch(std::string("cores/") + c.name);
  const Catalog catalog = Scan();
  ASSERT_EQ(catalog.size(), std::size(kCoreCases));
  for (const CoreCase& c : kCoreCases) {
    File entry;
    ASSERT_FALSE(catalog.FindByName("cores", c.name, entry)) << c.name;
    EXPECT_EQ(entry.core, c.core ? c.core : "") << c.name;
    EXPECT_EQ(entry.version, c.version ? c.version : "") << c.name;
  }
}

// The hand matcher against the pattern itself, on names drawn from the bytes that matter.
TEST(SplitCoreFileNameTest, AgreesWithThePattern) {
  const std::regex pattern("^([A-Za-z0-9\\-]+)_([0-9a-zA-Z\\-_]+)\\.rbf$");
  const std::string alphabet = "aZ9-_.rbfRB \n\xC3";
  std::mt19937 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    const int length = static_cast<int>(random() % 12);
    for (int j = 0; j < length; ++j) name += alphabet[random() % alphabet.size()];
    if (random() % 2) name += ".rbf";
    std::string core, version;
    std::smatch match;
    const bool want = std::regex_match(name, match, pattern);
    ASSERT_EQ(SplitCoreFileName(name, core, version), want) << name;
    if (want) {
      EXPECT_EQ(core, match[1].str()) << name;
      EXPECT_EQ(version, match[2].str()) << name;
    }
  }
}

TEST_F(ScanTest, DepthLimitFailsAtLevelElevenEvenWhenEmpty) {
  std::string chain = "l1/l2/l3/l4/l5/l6/l7/l8/l9/l10";
  Touch(chain + "/deep.rbf");
  const Catalog ten = Scan();
  ASSERT_EQ(ten.size(), 1u);
  EXPECT_EQ(ten[0].path, chain);

  Dir(chain + "/l11");
  Catalog catalog;
  Error err = GetLocalCatalog(root_, "", 0, catalog);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "max recursion limit reached");
  EXPECT_TRUE(catalog.empty());

  // The limit is tested before the directory is read: it need not even exist.
  err = GetLocalCatalog(root_, "/missing", 11, catalog);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "max recursion limit reached");
}

TEST_F(ScanTest, ADeeperErrorKeepsTheEntriesGatheredBeforeIt) {
  // Top level: a.rbf, then b/ (fine), then c/ whose subtree fails, then d.rbf.
  Touch("a.rbf");
  Touch("b/inside.rbf");
  Touch("c/early.rbf");
  Dir("c/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11");
  Touch("d.rbf");
  Catalog catalog;
  Error err = GetLocalCatalog(root_, "", 0, catalog);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "max recursion limit reached");
  // c's own partial entries are not part of the top level's result.
  EXPECT_EQ(Files(catalog), (Names{"/a.rbf", "b/inside.rbf"}));

  // Called on c itself, the entries of c gathered before its failing subdirectory remain.
  err = GetLocalCatalog(root_, "/c", 1, catalog);
  ASSERT_TRUE(err);
  EXPECT_EQ(Files(catalog), (Names{"c/early.rbf"}));
}

TEST_F(ScanTest, UnlistableDirectoryFailsNamingThePath) {
  // A root that is a file: the listing of "FILE/" fails.
  Touch("card");
  Catalog catalog;
  Error err = GetLocalCatalog(At("card"), "", 0, catalog);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + At("card") + "/: not a directory");
  EXPECT_TRUE(catalog.empty());

  err = GetLocalCatalog(At("absent"), "", 0, catalog);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + At("absent") + "/: no such file or directory");
}

TEST_F(ScanTest, UnreadableSubdirectoryFailsWithItsDoubledPath) {
  Touch("a.rbf");
  Touch("games/locked/x.rbf");
  Lock("games/locked");
  Catalog catalog;
  Error err;
  {
    Unprivileged user;
    if (!CanList(root_) || CanList(At("games/locked"))) {
      GTEST_SKIP() << "permission bits cannot keep this user out of a directory";
    }
    err = GetLocalCatalog(root_, "", 0, catalog);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + root_ + "//games/locked: permission denied");
  EXPECT_EQ(Files(catalog), (Names{"/a.rbf"}));
}

TEST_F(ScanTest, LinksAreEntriesAndAreNotFollowed) {
  Touch("games/a.rbf");
  ASSERT_EQ(symlink("games", At("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", At("dangling").c_str()), 0);
  ASSERT_EQ(symlink(".", At("games/loop").c_str()), 0);
  const Catalog catalog = Scan();
  EXPECT_EQ(Files(catalog), (Names{"/dangling", "games/a.rbf", "games/loop", "/link"}));
  EXPECT_EQ(catalog[3].id, Md5Hex("/link"));
}

}  // namespace
}  // namespace korval::file
