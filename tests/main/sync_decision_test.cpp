// Decide: what the run does with one entry, from plain facts, in the order of its rules.
#include "sync_decision.h"

#include <gtest/gtest.h>

#include <string>

namespace korval {
namespace {

using Kind = Decision::Kind;

file::File Entry(std::string path, std::string name) {
  file::File entry;
  entry.id = "id";
  entry.path = std::move(path);
  entry.name = std::move(name);
  return entry;
}

// An entry for which the catalog gives a length.
file::File Sized(std::string path, std::string name, int64_t size) {
  file::File entry = Entry(std::move(path), std::move(name));
  entry.size = size;
  return entry;
}

// An entry whose length or digest in the catalog cannot be used.
file::File Faulty(std::string path, std::string name) {
  file::File entry = Entry(std::move(path), std::move(name));
  entry.content_fault = "bad size";
  return entry;
}

// An entry for which the catalog gives a digest.
file::File Digested(std::string path, std::string name) {
  file::File entry = Entry(std::move(path), std::move(name));
  entry.sha256 = digest::Sha256Digest{};
  return entry;
}

// Facts built up one at a time, so that each row of the table says only what it sets.
struct Facts {
  EntryFacts facts;
  Facts& Folding() { return facts.folds_case = true, *this; }
  Facts& NameProblem() { return facts.name_problem = "no name", *this; }
  Facts& Clash() { return facts.clash = "clash", *this; }
  Facts& NeedsDirectory() { return facts.needs_directory = true, *this; }
  Facts& Listed() { return facts.listed = true, *this; }
  Facts& CardSize(int64_t size) { return facts.card_size = size, *this; }
  Facts& ContentDiffers() { return facts.content_differs = true, *this; }
  Facts& HeldAs(std::string name) { return facts.held_as = std::move(name), *this; }
  Facts& CardGone() { return facts.card_gone = true, *this; }
  Facts& BegunAhead() { return facts.begun_ahead = true, *this; }
  Facts& SameNameInFlight() { return facts.same_name_in_flight = true, *this; }
  Facts& DirectoryInFlight() { return facts.directory_in_flight = true, *this; }
  Facts& IntoDirectory() { return facts.into_directory = true, *this; }
  Facts& DigestRequired() { return facts.digest_required = true, *this; }
};

std::string Describe(const Decision& d) {
  switch (d.kind) {
    case Kind::kSkipUnseen:
      return d.unseen == UnseenReason::kOutsideRoot ? "skip: outside"
             : d.unseen == UnseenReason::kTooDeep   ? "skip: too deep"
                                                    : "skip: reserved";
    case Kind::kFail: return "fail " + d.failure;
    case Kind::kMakeDirectory: return "directory";
    case Kind::kUpToDate:
      return std::string("up to date") + (d.rename_from.empty() ? "" : " from " + d.rename_from) +
             (d.remove_superseded ? " +superseded" : "");
    case Kind::kTransfer:
      return std::string("transfer") + (d.rewrite ? " +rewrite" : "") +
             (d.settle_spelling ? " +settle" : "") + (d.after_duplicates ? " +after" : "") +
             (d.after_all_in_flight ? " +all" : "");
  }
  return "?";
}

TEST(DecideTest, RulesInTheirOrder) {
  const std::string deep = "1/2/3/4/5/6/7/8/9/10/11";
  const struct Case {
    const char* what;
    file::File entry;
    EntryFacts facts;
    std::string want;
  } cases[] = {
      {"new", Entry("cores", "a.rbf"), Facts().facts, "transfer"},
      // Passed over whatever else holds: nothing is printed for them.
      {"outside", Entry("../up", "a.rbf"), Facts().CardGone().NameProblem().facts, "skip: outside"},
      {"no name", Entry("cores", ""), Facts().facts, "skip: outside"},
      {"too deep", Entry(deep, "a.rbf"), Facts().CardGone().facts, "skip: too deep"},
      {"lock file", Entry("", ".korval-lock"), Facts().Listed().facts, "skip: reserved"},
      {"lock name below the root", Entry("cores", ".korval-lock"), Facts().facts, "transfer"},
      // A name this system cannot store beats the card gone, which beats everything after.
      {"name problem", Entry("c", "a"), Facts().NameProblem().CardGone().facts, "fail no name"},
      {"card gone", Entry("c", "a"), Facts().CardGone().Folding().Clash().NeedsDirectory().facts,
       "fail the card is gone"},
      // Where the card folds case a clash fails before the directory is made; elsewhere
      // after it, and never an entry the card already holds.
      {"clash, folding", Entry("c", "a"), Facts().Folding().Clash().NeedsDirectory().Listed().facts,
       "fail clash"},
      {"clash, directory first", Entry("c", "a"), Facts().Clash().NeedsDirectory().facts,
       "directory"},
      {"clash", Entry("c", "a"), Facts().Clash().facts, "fail clash"},
      {"clash, listed", Entry("c", "a"), Facts().Clash().Listed().facts, "up to date +superseded"},
      {"directory before up to date", Entry("c", "a"), Facts().NeedsDirectory().Listed().facts,
       "directory"},
      {"listed", Entry("c", "a"), Facts().Listed().Folding().HeldAs("A").facts,
       "up to date +superseded"},
      {"held as another spelling", Entry("c", "a.rbf"), Facts().Folding().HeldAs("A.RBF").facts,
       "up to date from A.RBF"},
      {"held as its own spelling", Entry("c", "a.rbf"), Facts().Folding().HeldAs("a.rbf").facts,
       "up to date"},
      {"held, case kept", Entry("c", "a.rbf"), Facts().HeldAs("A.RBF").facts, "transfer"},
      // A transfer on a folding card settles the spelling first, unless the look-ahead did.
      {"folding", Entry("c", "a"), Facts().Folding().facts, "transfer +settle"},
      {"folding, begun ahead", Entry("c", "a"), Facts().Folding().BegunAhead().facts, "transfer"},
      {"duplicate in flight", Entry("c", "a"), Facts().SameNameInFlight().facts, "transfer +after"},
      // A file whose name only the answer gives, or that may meet such a file: every
      // transfer under way ends first.
      {"into a directory", Entry("", "d"), Facts().IntoDirectory().facts, "transfer +all"},
      {"its directory in flight", Entry("d", "x"), Facts().DirectoryInFlight().facts,
       "transfer +all"},
      {"into a directory, duplicate in flight", Entry("", "d"),
       Facts().IntoDirectory().SameNameInFlight().Folding().facts, "transfer +settle +after +all"},
      {"into a directory, held", Entry("", "d"), Facts().IntoDirectory().Listed().facts,
       "up to date +superseded"},
      // A length or digest that cannot be used fails the entry before its directory is
      // made, whatever the card holds; a name this system cannot store still comes first.
      {"content fault", Faulty("c", "a"), Facts().NeedsDirectory().Folding().facts,
       "fail bad size"},
      {"content fault, listed", Faulty("c", "a"), Facts().Listed().CardSize(3).facts,
       "fail bad size"},
      {"content fault, name problem", Faulty("c", "a"), Facts().NameProblem().facts,
       "fail no name"},
      {"content fault beats the card gone", Faulty("c", "a"), Facts().CardGone().facts,
       "fail bad size"},
      // A keyed program's catalog vouches for a file through its digest alone: an entry
      // without one fails, whatever the card holds, once its name and the catalog's
      // own faults have been reported.
      {"no digest, keyed", Entry("c", "a"), Facts().DigestRequired().Listed().facts,
       "fail the catalog's signature covers no digest of this file"},
      {"no digest, keyed, directory missing", Entry("c", "a"),
       Facts().DigestRequired().NeedsDirectory().CardGone().facts,
       "fail the catalog's signature covers no digest of this file"},
      {"no digest, keyed, name problem", Entry("c", "a"),
       Facts().DigestRequired().NameProblem().facts, "fail no name"},
      {"no digest, keyed, content fault", Faulty("c", "a"), Facts().DigestRequired().facts,
       "fail bad size"},
      {"digest, keyed", Digested("c", "a"), Facts().DigestRequired().facts, "transfer"},
      {"digest, keyed, listed", Digested("c", "a"), Facts().DigestRequired().Listed().facts,
       "up to date +superseded"},
      // A held file of the catalog's length is up to date, unread; of another length, or
      // found to differ, it is written anew, never continued.
      {"listed, same length", Sized("c", "a", 10), Facts().Listed().CardSize(10).facts,
       "up to date +superseded"},
      {"listed, no length in the catalog", Entry("c", "a"), Facts().Listed().CardSize(9).facts,
       "up to date +superseded"},
      {"listed, other length", Sized("c", "a", 10), Facts().Listed().CardSize(9).facts,
       "transfer +rewrite"},
      {"listed, empty on the card", Sized("c", "a", 10), Facts().Listed().CardSize(0).facts,
       "transfer +rewrite"},
      {"listed, content differs", Sized("c", "a", 10),
       Facts().Listed().CardSize(10).ContentDiffers().facts, "transfer +rewrite"},
      {"listed, other length, directory first", Sized("c", "a", 10),
       Facts().Listed().CardSize(9).NeedsDirectory().facts, "directory"},
      {"listed, other length, folding, held as its own name", Sized("c", "a", 10),
       Facts().Listed().CardSize(9).Folding().HeldAs("a").facts, "transfer +rewrite +settle"},
      // Fetched anew, it would be written over the name an earlier entry owns.
      {"listed, other length, clash", Sized("c", "a", 10),
       Facts().Listed().CardSize(9).Clash().facts, "fail clash"},
      {"listed, other length, duplicate in flight", Sized("c", "a", 10),
       Facts().Listed().CardSize(9).SameNameInFlight().facts, "transfer +rewrite +after"},
      // Only a file found by its identifier is weighed by its length.
      {"held under another spelling, other length", Sized("c", "a", 10),
       Facts().Folding().HeldAs("A").CardSize(9).facts, "up to date from A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(Decide(c.entry, c.facts)), c.want) << c.what;
  }
}

// The look-ahead begins a transfer when Decide, asked as the turn will ask once the
// directory stands, says "transfer" with no other to wait for. At its turn the same entry,
// begun ahead, must be transferred too, whatever the other facts: its directory decided
// first if need be, then nothing but a transfer.
TEST(DecideTest, WhatTheLookAheadBeginsItsTurnTransfers) {
  for (unsigned bits = 0; bits < (1u << 13); ++bits) {
    file::File entry = Sized("c", "a.rbf", 10);
    if (bits & 4096) entry.content_fault = "bad size";
    EntryFacts facts;
    facts.folds_case = bits & 1;
    if (bits & 2) facts.name_problem = "no name";
    if (bits & 4) facts.clash = "clash";
    facts.listed = bits & 8;
    if (bits & 16) facts.held_as = "A.RBF";
    facts.card_gone = bits & 32;
    facts.same_name_in_flight = bits & 64;
    const bool needs_directory = bits & 128;
    facts.directory_in_flight = bits & 256;
    facts.into_directory = bits & 512;
    facts.card_size = bits & 1024 ? 9 : 10;
    facts.content_differs = bits & 2048;

    EntryFacts ahead = facts;
    const Decision early = Decide(entry, ahead);
    if (early.kind != Kind::kTransfer || early.after_duplicates || early.after_all_in_flight) {
      continue;
    }
    // Never one whose file is named by its answer, or may meet such a file.
    EXPECT_FALSE(facts.into_directory || facts.directory_in_flight) << bits;

    // At its turn, begun ahead, it is asked nothing of the transfers in flight or of its
    // destination.
    EntryFacts turn = facts;
    turn.begun_ahead = true;
    turn.same_name_in_flight = false;
    turn.directory_in_flight = false;
    turn.into_directory = false;
    turn.needs_directory = needs_directory;
    Decision at_turn = Decide(entry, turn);
    if (needs_directory) {
      ASSERT_EQ(at_turn.kind, Kind::kMakeDirectory) << bits;
      turn.needs_directory = false;
      at_turn = Decide(entry, turn);
    }
    EXPECT_EQ(at_turn.kind, Kind::kTransfer) << bits;
    // Written anew at its turn exactly when the look-ahead began it so.
    EXPECT_EQ(at_turn.rewrite, early.rewrite) << bits;
    EXPECT_FALSE(at_turn.settle_spelling || at_turn.after_duplicates || at_turn.after_all_in_flight)
        << bits;
  }
}

}  // namespace
}  // namespace korval
