#include "file/catalog.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korval::file {
namespace {

File Entry(std::string id, std::string path, std::string name, int64_t ts = 0) {
  File f;
  f.id = std::move(id);
  f.path = std::move(path);
  f.name = std::move(name);
  f.timestamp = ts;
  return f;
}

TEST(CatalogTest, EmptyCatalogFindsNothing) {
  const Catalog catalog;
  File out = Entry("x", "y", "z");
  Error err = catalog.Find("", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "file not found");
  // A miss also clears `out`, so no caller reads the entry of an earlier lookup.
  EXPECT_EQ(out, File());

  out = Entry("x", "y", "z");
  err = catalog.FindByName("", "", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "file not found");
  EXPECT_EQ(out, File());

  EXPECT_FALSE(catalog.PathExists(""));
  EXPECT_FALSE(catalog.PathExists("games"));
}

TEST(CatalogTest, LookupsReturnTheFirstOfDuplicates) {
  const Catalog catalog({Entry("id1", "games", "a.rbf", 1), Entry("id2", "games", "a.rbf", 2),
                         Entry("id1", "other", "b.rbf", 3)});
  File out;
  ASSERT_FALSE(catalog.Find("id1", out));
  EXPECT_EQ(out, Entry("id1", "games", "a.rbf", 1));
  ASSERT_FALSE(catalog.FindByName("games", "a.rbf", out));
  EXPECT_EQ(out, Entry("id1", "games", "a.rbf", 1));
  ASSERT_FALSE(catalog.Find("id2", out));
  EXPECT_EQ(out.timestamp, 2);
}

TEST(CatalogTest, LookupsAreExactBytes) {
  const Catalog catalog({Entry("abcdef", "Games", "A.rbf")});
  File out;
  EXPECT_TRUE(catalog.Find("ABCDEF", out));
  EXPECT_TRUE(catalog.Find("abcde", out));
  EXPECT_TRUE(catalog.Find("abcdef ", out));
  EXPECT_FALSE(catalog.Find("abcdef", out));
  EXPECT_TRUE(catalog.FindByName("games", "A.rbf", out));
  EXPECT_TRUE(catalog.FindByName("Games", "a.rbf", out));
  EXPECT_FALSE(catalog.PathExists("games"));
  EXPECT_FALSE(catalog.PathExists("Games/"));
  EXPECT_FALSE(catalog.PathExists("Gam"));
  EXPECT_TRUE(catalog.PathExists("Games"));
  // Path and name are matched separately, not as one joined text.
  EXPECT_TRUE(catalog.FindByName("Game", "sA.rbf", out));
  EXPECT_TRUE(catalog.FindByName("Games/", "A.rbf", out));
}

TEST(CatalogTest, EmbeddedNulBytesAreOrdinaryBytes) {
  using namespace std::string_literals;
  // The two entries differ only from a NUL onwards in id ("x\0y", "x") and path, so a comparison
  // that stops at NUL would mix them up. The s suffix matters: as a plain literal "x\0y" would
  // become "x".
  const Catalog catalog({Entry("x\0y"s, "p\0"s, "n"), Entry("x"s, "p"s, "\0n"s)});
  File out;
  ASSERT_FALSE(catalog.Find("x\0y"s, out));
  EXPECT_EQ(out.path, "p\0"s);
  ASSERT_FALSE(catalog.FindByName("p\0"s, "n", out));
  EXPECT_EQ(out.id, "x\0y"s);
  ASSERT_FALSE(catalog.FindByName("p", "\0n"s, out));
  EXPECT_EQ(out.id, "x");
  EXPECT_TRUE(catalog.FindByName("p", "\0"s, out));
}

TEST(CatalogTest, EmptyTextsAreOrdinaryKeys) {
  const Catalog in_sub({Entry("", "games", "")});
  File out;
  ASSERT_FALSE(in_sub.Find("", out));
  EXPECT_EQ(out.path, "games");
  EXPECT_FALSE(in_sub.FindByName("games", "", out));
  EXPECT_TRUE(in_sub.FindByName("", "", out));
  // Only a file lying directly in the root makes the empty path exist.
  EXPECT_FALSE(in_sub.PathExists(""));

  const Catalog in_root({Entry("id", "", "a.rbf")});
  EXPECT_TRUE(in_root.PathExists(""));
  ASSERT_FALSE(in_root.FindByName("", "a.rbf", out));
  EXPECT_EQ(out.id, "id");
}

TEST(CatalogTest, AppendInvalidatesTheIndex) {
  Catalog catalog;
  File out;
  // These lookups come before the first Append, so answers prepared for the empty catalog would be
  // stale below if Append did not drop them.
  EXPECT_TRUE(catalog.Find("id1", out));
  EXPECT_FALSE(catalog.PathExists("games"));
  catalog.Append(Entry("id1", "games", "a.rbf", 1));
  ASSERT_FALSE(catalog.Find("id1", out));
  EXPECT_TRUE(catalog.PathExists("games"));
  catalog.Append(Entry("id2", "games", "b.rbf", 2));
  catalog.Append(Entry("id1", "dup", "c.rbf", 3));
  ASSERT_FALSE(catalog.Find("id2", out));
  EXPECT_EQ(out.name, "b.rbf");
  ASSERT_FALSE(catalog.Find("id1", out));
  EXPECT_EQ(out.name, "a.rbf");
  ASSERT_FALSE(catalog.FindByName("dup", "c.rbf", out));
  EXPECT_EQ(catalog.size(), 3u);
}

TEST(CatalogTest, CopiesAnswerIndependently) {
  Catalog original({Entry("id1", "games", "a.rbf")});
  File out;
  ASSERT_FALSE(original.Find("id1", out));  // builds the index before the copy
  Catalog copy = original;
  // Emptying the original shows that the copy's index does not lean on the original's entries; the
  // Append to the copy must not reach back either.
  original = Catalog();
  copy.Append(Entry("id2", "games", "b.rbf"));
  EXPECT_FALSE(copy.Find("id1", out));
  EXPECT_FALSE(copy.Find("id2", out));
  EXPECT_TRUE(original.Find("id1", out));
}

// What a file is (size, digest, a fault of either) comes back as it went in, whichever
// of them an entry has.
// Hexadecimal identifiers are kept in half the room; every identifier still comes back
// and is found as it was given, and never matches another spelling of the same bytes.
TEST(CatalogTest, IdentifiersOfEveryFormAreExact) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const std::string raw("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  const std::vector<std::string> ids = {
      md5, upper, raw, md5 + "0", md5.substr(1), "", "g" + md5.substr(1)};
  std::vector<File> entries;
  for (size_t i = 0; i < ids.size(); ++i) entries.push_back(Entry(ids[i], "p", std::to_string(i)));
  const Catalog catalog(entries);
  EXPECT_EQ(std::vector<File>(catalog.begin(), catalog.end()), entries);
  File found;
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(catalog.Find(ids[i], found).ok()) << i;
    EXPECT_EQ(found.name, std::to_string(i));
  }
  const Catalog packed_only({Entry(md5, "p", "n")});
  EXPECT_FALSE(packed_only.Find(raw, found).ok());
  EXPECT_FALSE(packed_only.Find(upper, found).ok());
  const Catalog raw_only({Entry(raw, "p", "n")});
  EXPECT_FALSE(raw_only.Find(md5, found).ok());
}

TEST(CatalogTest, KeepsSizesDigestsAndFaults) {
  std::vector<File> entries;
  for (int i = 0; i < 16; ++i) {
    File e = Entry("id" + std::to_string(i), "games", "f" + std::to_string(i));
    if (i & 1) e.size = int64_t{1} << (i * 4);
    if (i & 2) e.sha256.emplace().fill(static_cast<uint8_t>(i));
    if (i & 4) e.content_fault = "the catalog's size 1.5 is not a number of bytes";
    if (i & 8) e.core = "core";
    entries.push_back(e);
  }
  const Catalog catalog(entries);
  EXPECT_EQ(std::vector<File>(catalog.begin(), catalog.end()), entries);
  File negative = Entry("n", "", "n");
  negative.size = -1;
  EXPECT_FALSE(Catalog({negative})[0].size);
}

// A catalog large enough to span many storage blocks, with duplicates, long texts and
// empty ones, answers every lookup as a first-match walk from the front does, hands every
// entry back as it went in, and after a cut forgets the paths met only past it.
TEST(CatalogTest, AgreesWithAFirstMatchWalk) {
  std::vector<File> entries;
  for (int i = 0; i < 10000; ++i) {
    // Ids repeat from entry 7000 on. Path and name together would first repeat after 15000
    // entries, the least common multiple of 300 and 5000, so this line alone makes no duplicate of
    // them.
    File f = Entry(fmt::format("id{}", i % 7000), fmt::format("dir{}", i % 300),
                   fmt::format("n{}", i % 5000), i - 5000);
    if (i % 1000 == 1) f.name = std::string(70000 + i, 'x');  // longer than a block
    if (i % 3 == 0) f.core = "Core", f.version = fmt::format("r{}", i);
    // The comma keeps both calls under the if. These 20 entries supply the repeated names: 407 and
    // 5407 both have an empty path and "n407".
    if (i % 500 == 407) f.path.clear(), f.id.clear();
    entries.push_back(f);
  }
  const Catalog catalog(entries);
  ASSERT_EQ(catalog.size(), entries.size());
  File out;
  for (size_t i = 0; i < entries.size(); i += 7) {
    ASSERT_EQ(catalog[i], entries[i]) << i;
    // 7919 shares no factor with 10000, so the probes are all different entries, spread over the
    // catalog.
    const File& probe = entries[(i * 7919) % entries.size()];
    auto first_id = std::find_if(entries.begin(), entries.end(),
                                 [&](const File& f) { return f.id == probe.id; });
    ASSERT_FALSE(catalog.Find(probe.id, out));
    EXPECT_EQ(out, *first_id) << i;
    auto first_name = std::find_if(entries.begin(), entries.end(), [&](const File& f) {
      return f.path == probe.path && f.name == probe.name;
    });
    ASSERT_FALSE(catalog.FindByName(probe.path, probe.name, out));
    EXPECT_EQ(out, *first_name) << i;
  }
  EXPECT_TRUE(catalog.Find("id7000", out));
  // Both texts are in the catalog but never in one entry: "n2" belongs to entries 2 and 5002,
  // which lie in dir2 and dir202.
  EXPECT_TRUE(catalog.FindByName("dir1", "n2", out));
  EXPECT_TRUE(catalog.PathExists(""));

  Catalog cut = catalog;
  cut.Truncate(150);  // dir0..dir149, and no entry in the root yet
  EXPECT_EQ(cut.size(), 150u);
  EXPECT_TRUE(cut.PathExists("dir149"));
  EXPECT_FALSE(cut.PathExists("dir150"));
  EXPECT_FALSE(cut.PathExists(""));
  // id150 belonged to entries 150 and 7150, both cut; id149 also had a second holder at 7149, and
  // the first one stays.
  EXPECT_TRUE(cut.Find("id150", out));
  ASSERT_FALSE(cut.Find("id149", out));
  EXPECT_EQ(out, entries[149]);
  cut.Append(Entry("late", "dir150", "n"));
  EXPECT_TRUE(cut.PathExists("dir150"));
  ASSERT_FALSE(cut.FindByName("dir150", "n", out));
  EXPECT_EQ(out.id, "late");
  EXPECT_EQ(std::vector<File>(cut.begin(), cut.end()).size(), 151u);
}

// The indexes at every size up to a few growths of their tables, where probing wraps
// round the end of a small table most often: every key is found, keys next to them are
// not, whether the index was built at once (IDs, names) or grew entry by entry (paths).
TEST(CatalogTest, LookupsHoldAtEverySize) {
  for (int size = 1; size <= 200; ++size) {
    Catalog catalog;
    for (int i = 0; i < size; ++i) {
      catalog.Append(
          Entry(fmt::format("id{}", i), fmt::format("dir{}", i / 2), fmt::format("n{}", i)));
    }
    File out;
    for (int i = 0; i < size; ++i) {
      ASSERT_FALSE(catalog.Find(fmt::format("id{}", i), out)) << size << " " << i;
      EXPECT_EQ(out.name, fmt::format("n{}", i));
      ASSERT_FALSE(catalog.FindByName(fmt::format("dir{}", i / 2), fmt::format("n{}", i), out))
          << size << " " << i;
      EXPECT_EQ(out.id, fmt::format("id{}", i));
      EXPECT_TRUE(catalog.PathExists(fmt::format("dir{}", i / 2))) << size << " " << i;
    }
    EXPECT_TRUE(catalog.Find(fmt::format("id{}", size), out)) << size;
    EXPECT_TRUE(catalog.FindByName("dir0", fmt::format("n{}", size), out)) << size;
    EXPECT_FALSE(catalog.PathExists(fmt::format("dir{}", (size + 1) / 2))) << size;
  }
}

TEST(FileTest, CompletePathAndFileName) {
  const File sub = Entry("", "games/extra", "a.rbf");
  EXPECT_EQ(sub.CompletePath("/mnt/sd"), "/mnt/sd/games/extra");
  EXPECT_EQ(sub.CompleteFileName("/mnt/sd"), "/mnt/sd/games/extra/a.rbf");
  const File root = Entry("", "", "a.rbf");
  EXPECT_EQ(root.CompletePath("D:"), "D:/");
  // The empty path still brings its slash, and the name adds another.
  EXPECT_EQ(root.CompleteFileName("D:"), "D://a.rbf");
}

TEST(FileTest, AbbrCutsByBytes) {
  struct Case {
    std::string path, name, want;
  };
  const Case cases[] = {
      {"", "", "/"},
      {"games", "a.rbf", "games/a.rbf"},
      {"games/abcd", "0123456789abc", "games/abcd/0123456789abc"},                      // 24 bytes
      {"games/abcde", "0123456789abc", "games/abcde/0123456789abc"},                    // 25 bytes
      {"games/abcdef", "0123456789abc", "games/abcdef/0123456789abc"},                  // 26 bytes
      {"games/abcdefg", "0123456789abc", "games/abcdefg/0123456789abc"},                // 27 bytes
      {"games/abcdefgh", "0123456789abc", "...games/abcdefgh/0123456789abc"},           // 28 bytes
      {"games/abcdefghi", "0123456789abc", "...ames/abcdefghi/0123456789abc"},          // 29 bytes
      {"games/0123456789012345678901234", "a.rbf", "...3456789012345678901234/a.rbf"},  // 37
      {"", std::string(39, 'x'), "..." + std::string(28, 'x')},                         // 40 bytes
      // 40 bytes whose cut falls inside the two-byte "é" (0xC3 0xA9): only 0xA9 is kept.
      {"dir", "xxxxxxx\xC3\xA9" + std::string(27, 'y'), "...\xA9" + std::string(27, 'y')},
  };
  for (const Case& c : cases) {
    const File f = Entry("", c.path, c.name);
    EXPECT_EQ(f.Abbr(), c.want) << "path=" << c.path << " name=" << c.name;
  }
}

}  // namespace
}  // namespace korval::file
