#include "publish/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "digest/sha256.h"
#include "file/scan.h"
#include "json/json.h"
#include "signature/public_keys.h"
#include "signature/signature_file.h"

namespace korval::publish {
namespace {

namespace fs = std::filesystem;

// A vector of the entries lets two catalogs be compared whole and in order, with gtest printing
// the differences.
std::vector<file::File> Entries(const file::Catalog& catalog) {
  return {catalog.begin(), catalog.end()};
}

// A file that cannot be opened reads as empty text, so a missing file shows up as a mismatch with
// the bytes expected.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

digest::Sha256Digest Digest(const std::string& bytes) {
  digest::Sha256Digest out{};
  EXPECT_FALSE(digest::Sha256Of(bytes, out));
  return out;
}

// Truncates an existing file in place, so its inode stays the same and a hard link to it in the
// tree would change along with it. A test that replaces a published file therefore writes a new
// one and renames it.
void Write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Modification time set to whole seconds plus a fraction, as files really have.
void SetTime(const std::string& path, int64_t seconds, bool link = false) {
  // The first element is the access time, the second the modification time. With `link` set, the
  // time goes to the symbolic link itself and not to its target. A failed ASSERT returns from this
  // helper only; the calling test goes on, marked as failed.
  const struct timespec times[2] = {{seconds, 250'000'000}, {seconds, 250'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

// Does not follow links, so for a symbolic link the inode and the time are the link's own. The
// check is an EXPECT because gtest's ASSERT macros need a function that returns void.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

int64_t MtimeNs(const std::string& path) {
  const struct stat st = Lstat(path);
  // The seconds are widened before the multiplication: 1767225600 s and 250000000 ns give
  // 1767225600250000000, which needs 64 bits.
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Every file below `dir` with its bytes and modification time: what a failed
// publication must leave exactly as it was.
std::map<std::string, std::pair<std::string, int64_t>> Snapshot(const std::string& dir) {
  std::map<std::string, std::pair<std::string, int64_t>> files;  // path -> bytes, mtime in ns
  // A directory that does not exist counts as empty; the iterator below would throw on it.
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Directories are passed over, so an added empty directory does not count as a change.
    if (!entry.is_regular_file()) continue;
    files[entry.path().lexically_relative(dir).string()] = {Read(entry.path().string()),
                                                            MtimeNs(entry.path().string())};
  }
  return files;
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korval-publish-XXXXXX").string();
    // mkdtemp writes the unique suffix into tmpl itself, so base_ can be taken from it only after
    // the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    dir_ = base_ + "/dir";
    tree_ = base_ + "/tree";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a leftover that cannot be deleted does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  file::Catalog ReadCatalog(const std::string& arch) const {
    file::Catalog catalog;
    bool is_null = true;
    const Error err =
        json::DecodeCatalog(Read(tree_ + "/api/files/catalog/" + arch), catalog, is_null);
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(is_null);
    return catalog;
  }
  std::vector<std::string> ReadArchList() const {
    std::vector<std::string> arches;
    const Error err = json::DecodeStringList(Read(tree_ + "/api/arch"), arches);
    EXPECT_FALSE(err) << err.text();
    return arches;
  }
  std::string Download(const std::string& arch, const std::string& id) const {
    return tree_ + "/api/files/download/" + arch + "/" + id;
  }
  Error Publish(const std::string& arch, FilesReport* report = nullptr) {
    FilesReport ignored;
    return PublishFiles(arch, dir_, tree_, report ? *report : ignored);
  }

  std::string base_, dir_, tree_;
};

// The tree's catalog, read back by the program's own decoder, is the card's scan of the
// folder, entry for entry, each with the length and digest of the bytes published (a
// link's target's); every download holds the file's bytes and its time.
TEST_F(PublishTest, TreeHoldsTheScanOfTheFolderAndEachFile) {
  Write(dir_ + "/menu.rbf", "menu");
  Write(dir_ + "/Computer/Amstrad_20260301.rbf", "amstrad");
  Write(dir_ + "/Console/Sega_MS_r2.rbf", "sega");
  // Quotes and letters beyond ASCII travel in the catalog's JSON ("\\" and control
  // characters are refused: see BadInputLeavesTheTreeAsItWas).
  Write(dir_ + "/docs/odd \"name\" caf\xc3\xa9.txt", "odd");
  Write(dir_ + "/.hidden", "never");
  Write(dir_ + "/docs/.git/config", "never");
  Write(base_ + "/outside.txt", "through a link");
  ASSERT_EQ(symlink((base_ + "/outside.txt").c_str(), (dir_ + "/docs/link.txt").c_str()), 0);
  int64_t t = 1767225600;
  for (const char* rel : {"menu.rbf", "Computer/Amstrad_20260301.rbf", "Console/Sega_MS_r2.rbf"}) {
    SetTime(dir_ + "/" + rel, t += 86400);
  }
  SetTime(dir_ + "/docs/link.txt", t += 86400, /*link=*/true);

  FilesReport report;
  const Error err = Publish("de10nano", &report);
  ASSERT_FALSE(err) << err.text();

  file::Catalog scanned;
  ASSERT_FALSE(file::GetLocalCatalog(dir_, "", 0, scanned));
  std::vector<file::File> want;
  for (file::File entry : scanned) {
    const std::string bytes = Read(entry.CompleteFileName(dir_));
    entry.size = static_cast<int64_t>(bytes.size());
    entry.sha256 = Digest(bytes);
    want.push_back(entry);
  }
  const file::Catalog published = ReadCatalog("de10nano");
  EXPECT_EQ(Entries(published), want);
  ASSERT_EQ(published.size(), 5u);
  EXPECT_EQ(ReadArchList(), std::vector<std::string>{"de10nano"});

  for (const file::File& entry : published) {
    const std::string source = entry.CompleteFileName(dir_);
    const std::string download = Download("de10nano", entry.id);
    EXPECT_EQ(Read(download), Read(source)) << entry.name;
    EXPECT_EQ(Lstat(download).st_mtim.tv_sec, entry.timestamp) << entry.name;
    // A regular file is the same file (one file system here); a link's target is copied.
    const bool is_link = entry.name == "link.txt";
    EXPECT_EQ(Lstat(download).st_ino == Lstat(source).st_ino, !is_link) << entry.name;
  }
  EXPECT_EQ(report.files, 5u);
  EXPECT_EQ(report.linked, 4u);
  EXPECT_EQ(report.copied, 1u);
  EXPECT_EQ(report.bytes, 4u + 7 + 4 + 3 + 14);
  // Nothing but the documents and downloads: no temporary files left behind.
  EXPECT_EQ(Snapshot(tree_).size(), 2u + 5);
}

TEST_F(PublishTest, ArchListKeepsTheOthersAndAddsOnce) {
  Write(dir_ + "/a.rbf", "a");
  // The list exists before the first publication, with cyclone5 in second place. Publishing
  // cyclone5 must neither move nor repeat it, while de10nano is new, goes to the end and is not
  // added again by the second call.
  Write(tree_ + "/api/arch", "[\"max10\", \"cyclone5\"]");
  ASSERT_FALSE(Publish("cyclone5"));
  EXPECT_EQ(ReadArchList(), (std::vector<std::string>{"max10", "cyclone5"}));
  ASSERT_FALSE(Publish("de10nano"));
  ASSERT_FALSE(Publish("de10nano"));
  EXPECT_EQ(ReadArchList(), (std::vector<std::string>{"max10", "cyclone5", "de10nano"}));
  // Entries do not depend on the architecture: the same folder gives the same ids, names and times
  // under both.
  EXPECT_EQ(Entries(ReadCatalog("cyclone5")), Entries(ReadCatalog("de10nano")));
}

// Publishing again follows the folder: a replaced file gets its new bytes, a gone file's
// download is removed, the rest stays as it is; other architectures are untouched.
TEST_F(PublishTest, PublishingAgainFollowsTheFolder) {
  Write(dir_ + "/keep.txt", "keep");
  Write(dir_ + "/cores/Pacman_1.rbf", "old");
  Write(dir_ + "/gone.txt", "gone");
  ASSERT_FALSE(Publish("de10nano"));
  ASSERT_FALSE(Publish("max10"));
  const file::Catalog before = ReadCatalog("de10nano");

  // Replaced the way editors and copies do it: a new file renamed over the old one.
  Write(dir_ + "/cores/new", "newer bytes");
  fs::rename(dir_ + "/cores/new", dir_ + "/cores/Pacman_1.rbf");
  SetTime(dir_ + "/cores/Pacman_1.rbf", 1800000000);
  fs::remove(dir_ + "/gone.txt");
  Write(dir_ + "/added.txt", "added");
  FilesReport report;
  ASSERT_FALSE(Publish("de10nano", &report));

  const file::Catalog after = ReadCatalog("de10nano");
  ASSERT_EQ(after.size(), 3u);
  file::File pacman;
  ASSERT_FALSE(after.FindByName("cores", "Pacman_1.rbf", pacman));
  EXPECT_EQ(pacman.timestamp, 1800000000);
  EXPECT_EQ(Read(Download("de10nano", pacman.id)), "newer bytes");
  file::File gone;
  ASSERT_FALSE(before.FindByName("", "gone.txt", gone));
  EXPECT_FALSE(fs::exists(Download("de10nano", gone.id)));
  EXPECT_TRUE(fs::exists(Download("max10", gone.id)));
  EXPECT_EQ(report.unchanged, 1u);
  EXPECT_EQ(report.linked, 2u);
  EXPECT_EQ(report.removed, 1u);
  EXPECT_EQ(fs::directory_iterator(tree_ + "/api/files/download/de10nano")
                ->path()
                .string()
                .find(".publish-tmp"),
            std::string::npos);
}

// Publishing again gives each entry the length and digest of its bytes now, however the
// file changed: replaced by a rename, rewritten in place (its download is the same file,
// kept as it is), or a link that now leads to another file.
TEST_F(PublishTest, PublishingAgainGivesEachFileItsNewSizeAndDigest) {
  Write(dir_ + "/renamed.rbf", "old");
  Write(dir_ + "/in-place.txt", "old");
  Write(dir_ + "/same.txt", "same");
  Write(base_ + "/target-a", "old");
  Write(base_ + "/target-b", "the other target");
  ASSERT_EQ(symlink((base_ + "/target-a").c_str(), (dir_ + "/link.txt").c_str()), 0);
  ASSERT_FALSE(Publish("de10nano"));

  Write(dir_ + "/new", "renamed over it");
  fs::rename(dir_ + "/new", dir_ + "/renamed.rbf");
  Write(dir_ + "/in-place.txt", "rewritten in place");
  fs::remove(dir_ + "/link.txt");
  ASSERT_EQ(symlink((base_ + "/target-b").c_str(), (dir_ + "/link.txt").c_str()), 0);
  FilesReport report;
  ASSERT_FALSE(Publish("de10nano", &report));

  const file::Catalog published = ReadCatalog("de10nano");
  ASSERT_EQ(published.size(), 4u);
  for (const file::File& entry : published) {
    const std::string bytes = Read(entry.CompleteFileName(dir_));
    EXPECT_EQ(entry.size, static_cast<int64_t>(bytes.size())) << entry.name;
    EXPECT_EQ(entry.sha256, Digest(bytes)) << entry.name;
    EXPECT_EQ(Read(Download("de10nano", entry.id)), bytes) << entry.name;
  }
  EXPECT_EQ(report.unchanged, 2u);  // in-place.txt and same.txt
}

// Bad input is refused with a text that says what is wrong, and the tree published
// before stays exactly as it was.
TEST_F(PublishTest, BadInputLeavesTheTreeAsItWas) {
  Write(dir_ + "/a.rbf", "a");
  ASSERT_FALSE(Publish("de10nano"));

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string arch, dir, tree;
    std::string want;  // part of the error text
  };
  const std::string deep = base_ + "/deep";
  const std::vector<Case> cases = {
      {"empty arch", [] {}, "", dir_, tree_, "invalid architecture \"\""},
      {"arch with a slash", [] {}, "de10/nano", dir_, tree_, "invalid architecture \"de10/nano\""},
      {"hidden arch", [] {}, "..", dir_, tree_, "invalid architecture \"..\""},
      // api/files/catalog/ARCH.sig is the signature of ARCH's catalog.
      {"arch of a signature's name", [] {}, "de10nano.sig", dir_, tree_,
       "invalid architecture \"de10nano.sig\": a name ending in \".sig\" is the place of a "
       "catalog's signature"},
      {"missing folder", [] {}, "de10nano", base_ + "/none", tree_,
       "stat " + base_ + "/none: no such file"},
      {"folder is a file", [&] { Write(base_ + "/file", "x"); }, "de10nano", base_ + "/file", tree_,
       "is not a directory"},
      {"tree inside the folder", [] {}, "de10nano", dir_, dir_ + "/www", "lies inside the folder"},
      {"tree is the folder", [] {}, "de10nano", dir_ + "/", dir_, "lies inside the folder"},
      {"too deep", [&] { fs::create_directories(deep + "/1/2/3/4/5/6/7/8/9/10/11"); }, "de10nano",
       deep, tree_, "max recursion limit reached"},
      {"name not UTF-8", [&] { Write(base_ + "/latin1/caf\xe9.txt", "x"); }, "de10nano",
       base_ + "/latin1", tree_, "caf\xe9.txt: the name is not UTF-8 text"},
      {"link to a directory",
       [&] {
         fs::create_directories(base_ + "/withlink/sub");
         fs::create_directory_symlink(base_ + "/withlink/sub", base_ + "/withlink/to-sub");
       },
       "de10nano", base_ + "/withlink", tree_, "to-sub: a link to anything but a regular file"},
      // Names no client writes as they are: "\\" is a separator to every client, and no
      // card holds a control character. The error names the file, in a directory or not.
      {"backslash in a name", [&] { Write(base_ + "/bs/games/a\\b.rbf", "x"); }, "de10nano",
       base_ + "/bs", tree_,
       "\"" + base_ + "/bs/games/a\\\\b.rbf\": a name holding \"\\\" cannot be published"},
      {"backslash in a directory", [&] { Write(base_ + "/bsdir/x\\y/a.rbf", "x"); }, "de10nano",
       base_ + "/bsdir", tree_, "/bsdir/x\\\\y/a.rbf\": a name holding \"\\\""},
      {"control character",
       [&] {
         Write(base_ + "/ctl/ok.rbf", "x"), Write(base_ +
                                                      "/ctl/t\x01"
                                                      "b/a.rbf",
                                                  "x");
       },
       "de10nano", base_ + "/ctl", tree_,
       "/ctl/t\\x01b/a.rbf\": a name holding a control character"},
      {"arch list not a list", [&] { Write(tree_ + "/api/arch", "{\"a\": 1}"); }, "de10nano", dir_,
       tree_, "/api/arch is not a JSON list of architectures"},
      {"arch list cut short", [&] { Write(tree_ + "/api/arch", "[\"de10nano\""); }, "max10", dir_,
       tree_, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    c.arrange();
    const auto before = Snapshot(tree_);
    FilesReport report;
    const Error err = PublishFiles(c.arch, c.dir, c.tree, report);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.text().find(c.want), std::string::npos) << c.name << ": " << err.text();
    EXPECT_EQ(Snapshot(tree_), before) << c.name;
  }
}

// Names a FAT or exFAT card or Windows cannot hold, and names of one directory that
// differ only in letter case, are published with one warning each.
TEST_F(PublishTest, NamesCardsCannotHoldAreWarnedOnceAndPublished) {
  const std::vector<std::string> files = {
      "Arcade: Neo/x.rbf", "Arcade: Neo/y.rbf", "docs/a*b?.txt", "docs/say \"hi\".txt",
      "docs/<x>|y", "docs/trail.", "docs/space ", "docs/CON.txt", "docs/lpt1", "docs/Aux.tar.gz",
      "docs/com9.rbf",
      // Not device names.
      "docs/com0.txt", "docs/CONSOLE.txt", "docs/nul-free.txt", "docs/lpt10.txt",
      // Clashes: two files, two directories (their files then told no more), and letters
      // beyond ASCII.
      "games/Foo.bin", "games/foo.bin", "Games/a.bin", "games/a.bin", "\xC3\x84rger.txt",
      "\xC3\xA4rger.txt", "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0.rbf",
      "\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0.rbf",
      // No clash: a file and a directory of different names, and letters that only look alike.
      "ok/a.bin", "ok.bin", "\xC3\x9F.txt", "ss.txt"};
  for (const std::string& file : files) Write(dir_ + "/" + file, file);
  FilesReport report;
  ASSERT_FALSE(Publish("de10nano", &report));
  EXPECT_EQ(report.files, files.size());

  const std::string chars =
      "FAT, exFAT and Windows refuse the characters : * ? \" < > | in a name: clients cannot "
      "write it";
  const std::string trailing =
      "Windows drops a trailing \".\" or \" \" from a name: clients there cannot write it";
  const std::string device = "Windows takes the name for a device: clients there cannot write it";
  const auto q = [&](const std::string& rel) { return Quote(dir_ + "/" + rel); };
  const auto clash = [&](const std::string& later, const std::string& first) {
    return q(later) + " differs only in letter case from " + q(first) +
           ", listed before it: a FAT, exFAT or Windows card holds one of the two, and clients "
           "sync only the "
           "first";
  };
  std::multiset<std::string> want = {
      q("Arcade: Neo") + ": " + chars,
      q("docs/a*b?.txt") + ": " + chars,
      q("docs/say \"hi\".txt") + ": " + chars,
      q("docs/<x>|y") + ": " + chars,
      q("docs/trail.") + ": " + trailing,
      q("docs/space ") + ": " + trailing,
      q("docs/CON.txt") + ": " + device,
      q("docs/lpt1") + ": " + device,
      q("docs/Aux.tar.gz") + ": " + device,
      q("docs/com9.rbf") + ": " + device,
      clash("games/foo.bin", "games/Foo.bin"),
      clash("games", "Games"),
      clash("\xC3\xA4rger.txt", "\xC3\x84rger.txt"),
      clash("\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0.rbf", "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0.rbf"),
  };
  EXPECT_EQ(std::multiset<std::string>(report.warnings.begin(), report.warnings.end()), want);
}

TEST(JsonTest, TextsRoundTripThroughTheDecoder) {
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          "quote \" and backslash \\",
                                          "\b\f\n\r\t\x01\x1f\x7f",
                                          "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
                                          "/slash/"};
  std::vector<std::string> decoded;
  const Error err = json::DecodeStringList(StringListJson(texts), decoded);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(decoded, texts);
  EXPECT_EQ(StringListJson({}), "[]\n");
  EXPECT_EQ(CatalogJson(file::Catalog()), "[]\n");
}

// The entry's JSON form: "id", "core" and "version" only when not empty, "ts" always,
// "size" and "sha256" each when the entry has it.
TEST(JsonTest, CatalogEntryForm) {
  const file::Catalog catalog({{"", "", "a", "", "", 0, {}, {}, ""},
                               {"i", "p/q", "C_v.rbf", "C", "v", -5, {}, {}, ""},
                               {"", "", "empty", "", "", 1, 0, Digest(""), ""},
                               {"", "", "sized", "", "", 2, 1234567890123, {}, ""}});
  EXPECT_EQ(CatalogJson(catalog),
            "[\n"
            "{\"path\":\"\",\"name\":\"a\",\"ts\":0},\n"
            "{\"id\":\"i\",\"path\":\"p/"
            "q\",\"name\":\"C_v.rbf\",\"core\":\"C\",\"version\":\"v\",\"ts\":-5},\n"
            "{\"path\":\"\",\"name\":\"empty\",\"ts\":1,\"size\":0,\"sha256\":"
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"},\n"
            "{\"path\":\"\",\"name\":\"sized\",\"ts\":2,\"size\":1234567890123}\n"
            "]\n");
  file::Catalog decoded;
  bool is_null = false;
  ASSERT_FALSE(json::DecodeCatalog(CatalogJson(catalog), decoded, is_null));
  EXPECT_EQ(Entries(decoded), Entries(catalog));
}

TEST(ReleaseFileTest, ParsesOsArchAndExecutable) {
  // The first "=" ends the target, so "linux/arm64=a=b" names the executable "a=b". The first
  // slash before it ends the operating system, so "linux/x/y=exe" yields the architecture "x/y",
  // which is then refused for its slash.
  static const struct {
    std::string_view text;
    std::string_view os, arch, exe, error;  // error: part of the text, or empty
  } kCases[] = {
      {"linux/amd64=build/korval-updater", "linux", "amd64", "build/korval-updater", ""},
      {"windows/amd64=C:/out/k.exe", "windows", "amd64", "C:/out/k.exe", ""},
      {"linux/arm64=a=b", "linux", "arm64", "a=b", ""},
      {"linux=exe", "", "", "", "is not OS/ARCH=EXECUTABLE"},
      {"linux/amd64", "", "", "", "is not OS/ARCH=EXECUTABLE"},
      {"linux/amd64=", "", "", "", "names no executable"},
      {"../amd64=exe", "", "", "", "invalid operating-system name \"..\""},
      {"linux/x/y=exe", "", "", "", "invalid processor-architecture name \"x/y\""},
      {"/amd64=exe", "", "", "", "invalid operating-system name \"\""},
  };
  for (const auto& c : kCases) {
    ReleaseFile file;
    const Error err = ParseReleaseFile(c.text, file);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.text << ": " << err.text();
      EXPECT_EQ(file.os, c.os);
      EXPECT_EQ(file.arch, c.arch);
      EXPECT_EQ(file.executable, c.exe);
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_NE(err.text().find(c.error), std::string::npos) << c.text << ": " << err.text();
    }
  }
}

TEST_F(PublishTest, ReleaseWritesTheExecutablesThenTheLabel) {
  Write(base_ + "/linux-exe", "ELF bytes");
  Write(base_ + "/windows-exe", "MZ bytes");
  SetTime(base_ + "/linux-exe", 1767225600);
  const Error err = PublishRelease(
      "v0.2.0", tree_,
      {{"linux", "amd64", base_ + "/linux-exe"}, {"windows", "amd64", base_ + "/windows-exe"}});
  ASSERT_FALSE(err) << err.text();
  json::Map version;
  ASSERT_FALSE(json::DecodeMap(Read(tree_ + "/api/version/client"), version));
  EXPECT_EQ(version["latest"].ToText(), "v0.2.0");
  // Each build under its download path, in the order given.
  EXPECT_EQ(Read(tree_ + "/api/version/client"),
            "{\"latest\":\"v0.2.0\",\"builds\":{"
            "\"linux/amd64\":{\"size\":9,\"sha256\":\"" +
                digest::Sha256Hex(Digest("ELF bytes")) +
                "\"},"
                "\"windows/amd64\":{\"size\":8,\"sha256\":\"" +
                digest::Sha256Hex(Digest("MZ bytes")) + "\"}}}\n");
  EXPECT_EQ(Read(tree_ + "/download/bin/linux/amd64"), "ELF bytes");
  EXPECT_EQ(Read(tree_ + "/download/bin/windows/amd64"), "MZ bytes");
  EXPECT_EQ(Lstat(tree_ + "/download/bin/linux/amd64").st_mtim.tv_sec, 1767225600);

  const auto published = Snapshot(tree_);
  static const struct {
    std::string_view label, exe, want;
    bool twice;
  } kBad[] = {
      {"", "linux-exe", "release label must be non-empty", false},
      {"v\xff", "linux-exe", "release label must be non-empty UTF-8", false},
      {"v0.3.0", "missing", "stat", false},
      {"v0.3.0", "linux-exe", "linux/amd64 is given twice", true},
  };
  for (const auto& c : kBad) {
    std::vector<ReleaseFile> files = {{"linux", "amd64", base_ + "/" + std::string(c.exe)}};
    if (c.twice) files.push_back(files.front());
    const Error bad = PublishRelease(c.label, tree_, files);
    ASSERT_TRUE(bad) << c.want;
    EXPECT_NE(bad.text().find(c.want), std::string::npos) << bad.text();
  }
  EXPECT_TRUE(PublishRelease("v0.3.0", tree_, {}));
  EXPECT_EQ(Snapshot(tree_), published);

  // A new build: the document names what is now published.
  Write(base_ + "/linux-exe", "ELF bytes, rebuilt");
  ASSERT_FALSE(PublishRelease("v0.3.0", tree_, {{"linux", "amd64", base_ + "/linux-exe"}}));
  EXPECT_EQ(Read(tree_ + "/api/version/client"),
            "{\"latest\":\"v0.3.0\",\"builds\":{\"linux/amd64\":{\"size\":18,\"sha256\":\"" +
                digest::Sha256Hex(Digest("ELF bytes, rebuilt")) + "\"}}}\n");
}

// Test-only keys, made with openssl for these tests.
constexpr std::string_view kPrivateKeyPem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIAWL5UWYkJVtjWe83cevZztAGy6Najo5lARJNIIM6O0+oAoGCCqGSM49\n"
    "AwEHoUQDQgAEnnNP1M2GXACbRIj7fdJbSKUsai/0lK/dqY5IJKHxTMRS8jkiX5GJ\n"
    "oq5TxujLAydM558NQD25NzAEp+Y7JTBn1A==\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr std::string_view kPublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEnnNP1M2GXACbRIj7fdJbSKUsai/0\n"
    "lK/dqY5IJKHxTMRS8jkiX5GJoq5TxujLAydM558NQD25NzAEp+Y7JTBn1A==\n"
    "-----END PUBLIC KEY-----\n";
// Another curve than P-256.
constexpr std::string_view kP384KeyPem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MIGkAgEBBDBrHXulqtguqyqr9iwzbD4aUyzevlt+AA6DWFJzIbDloreWIaXUf+9T\n"
    "4dNQhYiykUigBwYFK4EEACKhZANiAAQI2yNcNyVHv4P7GYThHH0IDF7u73jlUYqY\n"
    "ibTQp1SbLnD/dUR1GP0YGvdSgkB0yApCNQwrXnkL4sCZ/6s40kyit8GHJgIkyTyo\n"
    "ZtcjeliPZF8jYNj33XV8STMGYLo0fdw=\n"
    "-----END EC PRIVATE KEY-----\n";

constexpr int64_t kSignedAt = 1799017800;       // 2027-01-03T23:10:00Z
constexpr int64_t kExpiresAt = 1801609800;      // 30 days later
constexpr int64_t kSignedAgainAt = 1803888000;  // 2027-03-01T08:00:00Z

// The documents a signed publication writes, at their paths on the server.
const std::vector<std::string> kDocuments = {"/api/arch", "/api/files/catalog/de10nano",
                                             "/api/files/catalog/max10", "/api/version/client"};

class SignedPublishTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    key_file_ = base_ + "/signing.pem";
    Write(key_file_, std::string(kPrivateKeyPem));
    const std::string_view pems[] = {kPublicKeyPem};
    ASSERT_FALSE(signature::PublicKeys::FromPem(pems, keys_));
    Write(dir_ + "/menu.rbf", "menu");
    Write(base_ + "/linux-exe", "ELF bytes");
  }

  Signing Signed(int64_t signed_at, std::optional<int64_t> expires_at = {}) const {
    return {key_file_, signed_at, expires_at};
  }
  // Both forms: two catalogs, the architecture list and a release.
  Error PublishAll(const Signing& signing) {
    FilesReport report;
    for (const char* arch : {"de10nano", "max10"}) {
      if (Error err = PublishFiles(arch, dir_, tree_, report, signing)) return err;
    }
    return PublishRelease("v1.0.0", tree_, {{"linux", "amd64", base_ + "/linux-exe"}}, signing);
  }

  // The document at `path` has a signature beside it that begins with `head` and that the
  // test key verifies over the document's bytes as they are in the tree.
  void ExpectSigned(const std::string& path, const std::string& head) const {
    const std::string text = Read(tree_ + path + ".sig");
    EXPECT_EQ(text.substr(0, head.size()), head) << path;
    signature::SignatureFile file;
    const Error parsed = signature::ParseSignatureFile(text, file);
    ASSERT_FALSE(parsed) << path << ": " << parsed.text();
    const std::string document = Read(tree_ + path);
    signature::SignedMessage message(file);
    message.Update(document.data(), document.size());
    digest::Sha256Digest message_digest{};
    ASSERT_FALSE(message.Finish(message_digest));
    EXPECT_TRUE(keys_.Verifies(message_digest, file.signature)) << path;
  }

  std::string key_file_;
  signature::PublicKeys keys_;
};

std::string Head(std::string_view path, std::string_view signed_at,
                 std::string_view expires_at = "") {
  std::string head =
      "korval-signature 1\npath " + std::string(path) + "\nsigned " + std::string(signed_at) + "\n";
  if (!expires_at.empty()) head += "expires " + std::string(expires_at) + "\n";
  return head;
}

// Each document gets its signature for its own path, with the validity given; the tree
// holds nothing else new (no temporary file, nothing of the key).
TEST_F(SignedPublishTest, EachDocumentGetsItsSignature) {
  const Error err = PublishAll(Signed(kSignedAt, kExpiresAt));
  ASSERT_FALSE(err) << err.text();
  for (const std::string& path : kDocuments) {
    ExpectSigned(path, Head(path, "2027-01-03T23:10:00Z", "2027-02-02T23:10:00Z"));
  }
  const auto files = Snapshot(tree_);
  EXPECT_EQ(files.size(), 2 * kDocuments.size() + 2 + 1);  // two downloads, one executable
  for (const auto& [rel, file] : files) {
    EXPECT_EQ(file.first.find("MHcCAQEEIAWL5UWYkJVtjWe83cevZztAGy6Najo5"), std::string::npos)
        << rel;
  }
}

// Publishing again signs anew, the architecture list too, though it lists the
// architecture already; without an expiry the line is left out.
TEST_F(SignedPublishTest, PublishingAgainSignsAnew) {
  ASSERT_FALSE(PublishAll(Signed(kSignedAt, kExpiresAt)));
  Write(dir_ + "/added.rbf", "added");
  Write(base_ + "/linux-exe", "ELF bytes, rebuilt");
  const Error err = PublishAll(Signed(kSignedAgainAt));
  ASSERT_FALSE(err) << err.text();
  for (const std::string& path : kDocuments) {
    ExpectSigned(path, Head(path, "2027-03-01T08:00:00Z"));
  }
  EXPECT_EQ(ReadCatalog("de10nano").size(), 2u);
}

// Unsigned, a document written anew loses the signature beside it, which no longer
// matches; a list that names the architecture already is not written, and keeps its
// signature, which still does.
TEST_F(SignedPublishTest, PublishingUnsignedRemovesTheSignaturesItWouldBreak) {
  ASSERT_FALSE(PublishAll(Signed(kSignedAt)));
  ASSERT_FALSE(PublishAll(Signing()));
  for (const std::string& path : kDocuments) {
    EXPECT_EQ(fs::exists(tree_ + path + ".sig"), path == "/api/arch") << path;
  }
  ExpectSigned("/api/arch", Head("/api/arch", "2027-01-03T23:10:00Z"));

  ASSERT_FALSE(Publish("cyclone5"));
  EXPECT_EQ(ReadArchList(), (std::vector<std::string>{"de10nano", "max10", "cyclone5"}));
  EXPECT_FALSE(fs::exists(tree_ + "/api/arch.sig"));
}

// A key that cannot sign, or one the server would hand out, fails the command before
// anything in the tree changes, with a text that shows nothing of the key's bytes.
TEST_F(SignedPublishTest, UnusableKeyFailsBeforeAnythingIsWritten) {
  ASSERT_FALSE(PublishAll(Signing()));
  struct Case {
    std::string name;
    std::string key_file;
    std::string_view bytes;  // written to key_file unless empty
    std::string want;        // part of the error text
  };
  const std::string key = base_ + "/bad.pem";
  const std::vector<Case> cases = {
      {"missing", base_ + "/none.pem", "", "none.pem"},
      {"not a key", key, "not a key at all\n", "bad.pem"},
      {"a public key", key, kPublicKeyPem, "bad.pem"},
      {"another curve", key, kP384KeyPem, "bad.pem"},
      {"inside the tree", tree_ + "/api/signing.pem", kPrivateKeyPem,
       "lies inside the tree " + tree_ + ": the server would hand it out"},
  };
  for (const Case& c : cases) {
    if (!c.bytes.empty()) Write(c.key_file, std::string(c.bytes));
    const auto before = Snapshot(tree_);
    const Signing signing{c.key_file, kSignedAt, kExpiresAt};
    FilesReport report;
    const Error files = PublishFiles("de10nano", dir_, tree_, report, signing);
    const Error release =
        PublishRelease("v2.0.0", tree_, {{"linux", "amd64", base_ + "/linux-exe"}}, signing);
    for (const Error& err : {files, release}) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.text().find(c.want), std::string::npos) << c.name << ": " << err.text();
      for (const std::string_view pem : {kPrivateKeyPem, kPublicKeyPem, kP384KeyPem}) {
        const std::string body(pem.substr(pem.find('\n') + 1, 20));
        EXPECT_EQ(err.text().find(body), std::string::npos) << c.name << ": " << err.text();
      }
    }
    EXPECT_EQ(Snapshot(tree_), before) << c.name;
    fs::remove(c.key_file);
  }
}

// The key is never published: a file of the folder that is the key (the key file
// itself, a hard link or a link to it) is refused before anything is written.
TEST_F(SignedPublishTest, KeyIsNeverPublished) {
  const std::string in_folder = dir_ + "/keys/signing.pem";
  Write(in_folder, std::string(kPrivateKeyPem));
  fs::create_hard_link(key_file_, dir_ + "/keys/hard.txt");
  fs::create_directories(base_ + "/linked");
  fs::create_symlink(key_file_, base_ + "/linked/soft.txt");
  static const struct {
    std::string_view folder, key, published;  // below base_
  } kCases[] = {
      {"dir", "dir/keys/signing.pem", "dir/keys/signing.pem"},
      {"dir", "signing.pem", "dir/keys/hard.txt"},
      {"linked", "signing.pem", "linked/soft.txt"},
  };
  for (const auto& c : kCases) {
    if (c.key == "signing.pem") fs::remove(in_folder);
    FilesReport report;
    const Error err = PublishFiles("de10nano", fmt::format("{}/{}", base_, c.folder), tree_, report,
                                   {fmt::format("{}/{}", base_, c.key), kSignedAt, {}});
    EXPECT_EQ(err.text(),
              fmt::format("{}/{}: the signing key cannot be published", base_, c.published));
    EXPECT_FALSE(fs::exists(tree_)) << c.published;
  }
}

}  // namespace
}  // namespace korval::publish
