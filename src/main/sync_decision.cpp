#include "sync_decision.h"

#include <utility>

#include <fmt/format.h>

#include "card_rules.h"
#include "file/card_names.h"

namespace korval {
namespace {

constexpr std::string_view kCardGoneReason = "the card is gone";
constexpr std::string_view kNoSignedDigest =
    "the catalog's signature covers no digest of this file";

Decision Skip(UnseenReason why) {
  Decision d;
  d.kind = Decision::Kind::kSkipUnseen;
  d.unseen = why;
  return d;
}

Decision Fail(std::string_view why) {
  Decision d;
  d.kind = Decision::Kind::kFail;
  d.failure = why;
  return d;
}

Decision UpToDate(std::string rename_from, bool remove_superseded) {
  Decision d;
  d.kind = Decision::Kind::kUpToDate;
  d.rename_from = std::move(rename_from);
  d.remove_superseded = remove_superseded;
  return d;
}

UnseenReason WhyUnseen(const file::File& entry) {
  if (EscapesRoot(entry)) return UnseenReason::kOutsideRoot;
  return TooDeep(entry) ? UnseenReason::kTooDeep : UnseenReason::kReservedName;
}

}  // namespace

Decision Decide(const file::File& entry, const EntryFacts& facts) {
  if (SkippedUnseen(entry)) return Skip(WhyUnseen(entry));
  // From here on every entry either counts as up to date or shows a line of its own.
  if (facts.name_problem) return Fail(*facts.name_problem);
  // A size or digest the catalog gives that cannot be used: nothing to check the file by.
  if (!entry.content_fault.empty()) return Fail(entry.content_fault);
  if (facts.digest_required && !entry.sha256) return Fail(kNoSignedDigest);
  if (facts.card_gone) return Fail(kCardGoneReason);
  // The first entry that the card would hold under this name owns it; a later one with
  // another identifier would be written over it. Where the card folds case, a later one
  // may even look present; elsewhere only a transfer could do harm.
  if (facts.folds_case && facts.clash) return Fail(*facts.clash);
  if (facts.needs_directory) {
    Decision d;
    d.kind = Decision::Kind::kMakeDirectory;
    return d;
  }
  // On the card already; an older release beside it means an earlier run's removal of
  // it was cut. A held file that is not the catalog's is fetched anew, as a missing one.
  const bool differs = HeldFileDiffers(entry, facts);
  if (facts.listed && !differs) return UpToDate("", true);
  // The card holds it under another spelling: the same file, to take the catalog's name.
  if (facts.folds_case && facts.held_as && !differs) {
    return UpToDate(*facts.held_as != entry.name ? *facts.held_as : "", false);
  }
  if (facts.clash) return Fail(*facts.clash);
  Decision d;
  d.kind = Decision::Kind::kTransfer;
  d.rewrite = differs;
  d.settle_spelling = facts.folds_case && !facts.begun_ahead;
  d.after_duplicates = facts.same_name_in_flight;
  d.after_all_in_flight = facts.into_directory || facts.directory_in_flight;
  return d;
}

bool HeldFileDiffers(const file::File& entry, const EntryFacts& facts) {
  if (!facts.listed) return false;
  return facts.content_differs ||
         (entry.size && facts.card_size && *entry.size != *facts.card_size);
}

EntryFacts EntryFactsSource::Read(const file::File& entry) const {
  EntryFacts facts;
  facts.digest_required = digest_required_;
  facts.folds_case = card_.folds_case();
  facts.name_problem = NameProblem(entry);
  facts.needs_directory = !local_.PathExists(entry.path);
  facts.listed = local_.Find(entry.id, found_).ok();
  if (facts.listed) {
    facts.card_size = found_.size;
    facts.content_differs = content_differs_ != nullptr && content_differs_->count(entry.id) > 0;
  }
  // Decide weighs a clash before `listed` only where the card folds case; elsewhere a
  // listed entry whose file is the catalog's is up to date whatever its name, and a run
  // that finds every file present never builds the catalog's name index.
  if (facts.folds_case || !facts.listed || HeldFileDiffers(entry, facts)) {
    facts.clash = Clash(entry, remote_keys_);
  }
  if (facts.folds_case) {
    if (const size_t held = local_keys_.First(entry.path, entry.name); held != FirstByKey::kNone) {
      local_.Get(held, found_);
      facts.held_as = found_.name;
    }
  }
  return facts;
}

}  // namespace korval
