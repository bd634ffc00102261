#include "card_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "card.h"
#include "first_by_key.h"
#include "platform/platform.h"

namespace korval {
namespace {

file::File Entry(std::string path, std::string name, std::string id = "") {
  file::File f;
  f.path = std::move(path);
  f.name = std::move(name);
  f.id = std::move(id);
  return f;
}

// Segments that Windows turns into "." or "..", and names it would store under another
// name, are refused there only; elsewhere the file system keeps them as they are.
TEST(EntryGuardTest, WindowsNameRules) {
  const bool windows = platform::UsesWindowsPaths();
  struct Case {
    const char* path;
    const char* name;
    bool escapes_on_windows;
    bool problem_on_windows;
  } cases[] = {
      {"x", ". ", true, true},          {"x", "...", true, true},
      {".. ", "a", true, true},         {"x", "trail.", false, true},
      {"x ", "a", false, true},         {"x", "nul.rbf", false, true},
      {"games", "a.rbf", false, false}, {"x", ".hidden", false, false},
  };
  for (const Case& c : cases) {
    const file::File e = Entry(c.path, c.name);
    EXPECT_EQ(EscapesRoot(e), windows && c.escapes_on_windows) << c.path << "/" << c.name;
    EXPECT_EQ(NameProblem(e).has_value(), windows && c.problem_on_windows)
        << c.path << "/" << c.name;
  }
  EXPECT_TRUE(EscapesRoot(Entry("a/../b", "x")));
  if (windows) {
    EXPECT_EQ(*NameProblem(Entry("x", "trail.")),
              "the name \"trail.\" cannot be stored on Windows: it ends in a dot or a space");
  }
}

// The run's own names in any letter case, each only where the run keeps it; too deep
// begins one folder past the scan's limit.
TEST(CardRulesTest, EntriesPassedOverUnseen) {
  const std::string ten = "1/2/3/4/5/6/7/8/9/10";
  struct Case {
    std::string path;
    const char* name;
    bool reserved;
    bool skipped;
  } cases[] = {
      {"", ".korval-lock", true, true},
      {"", ".KORVAL-Lock", true, true},
      {"games", ".korval-lock", false, false},  // the lock is the root's only
      {"", ".korval-lock.bak", false, false},
      {"", ".korval-loc", false, false},
      {"", "korval-lock", false, false},
      {"games", ".korval-partial-0123", true, true},
      {"", ".Korval-PARTIAL-", true, true},
      {"games", ".korval-partia", false, false},
      {"games", "a.korval-partial-", false, false},
      {ten, "a.rbf", false, false},
      {ten + "/11", "a.rbf", false, true},
      {"a/../b", "a.rbf", false, true},
      {"/games", "a.rbf", false, true},
      {"games", "", false, true},
  };
  for (const Case& c : cases) {
    const file::File e = Entry(c.path, c.name);
    EXPECT_EQ(ReservedName(e), c.reserved) << c.path << "/" << c.name;
    EXPECT_EQ(SkippedUnseen(e), c.skipped) << c.path << "/" << c.name;
  }
}

// Only "/" separates the segments named in the message: the catalog's own separator.
TEST(CardRulesTest, RefusedSegmentIsTheFirstOneTheCardRefuses) {
  struct Case {
    const char* path;
    std::optional<std::string_view> refused;
  } cases[] = {
      {"games/arcade", std::nullopt},
      {"", std::nullopt},
      {"games/", std::nullopt},
      {"games/Arcade: Neo/x", "Arcade: Neo"},
      {"what?/<x>", "what?"},
      {"a:", "a:"},
      {"ok/tab\tname", "tab\tname"},
      {"a\\b:c/d", "a\\b:c"},
      {"games/back\\slash/x", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusedSegment(c.path), c.refused) << c.path;
}

class CardRulesClashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (std::filesystem::temp_directory_path() /
             ("korval-card-rules-" + std::to_string(std::random_device{}())))
                .string();
    ASSERT_TRUE(std::filesystem::create_directory(root_));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string root_;
};

// The first entry under a card name owns it; a later one with another identifier clashes,
// and names that differ in letter case meet only where the card folds case (Linux folders
// keep it; Wine's fold it).
TEST_F(CardRulesClashTest, LaterEntryUnderTheOwnersNameClashes) {
  file::Catalog remote;
  const file::File owner = Entry("games", "a.rbf", "1");
  const file::File same_id = Entry("games", "a.rbf", "1");
  const file::File same_name = Entry("games", "a.rbf", "2");
  const file::File other_case = Entry("Games", "A.RBF", "3");
  const file::File other_name = Entry("games", "b.rbf", "4");
  for (const file::File& e : {owner, same_id, same_name, other_case, other_name}) remote.Append(e);
  Card card;
  ASSERT_FALSE(Card::Open(root_, file::Catalog(), card));
  const FirstByKey remote_keys(remote, card);

  EXPECT_EQ(Clash(owner, remote_keys), std::nullopt);
  EXPECT_EQ(Clash(same_id, remote_keys), std::nullopt);
  EXPECT_EQ(Clash(other_name, remote_keys), std::nullopt);
  EXPECT_EQ(Clash(same_name, remote_keys),
            "the card cannot tell games/a.rbf from games/a.rbf, which the catalog lists first");
  const std::optional<std::string> folded = Clash(other_case, remote_keys);
  if (card.folds_case()) {
    EXPECT_EQ(folded,
              "the card cannot tell Games/A.RBF from games/a.rbf, which the catalog lists first");
  } else {
    EXPECT_EQ(folded, std::nullopt);
  }
}

}  // namespace
}  // namespace korval
