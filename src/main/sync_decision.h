// What the run does with one catalog entry, decided in one place from plain values: the
// entry's turn and the look-ahead ask the same question and get the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "card.h"
#include "file/catalog.h"
#include "first_by_key.h"

namespace korval {

// What is known of an entry when its fate is decided. Read from the card's scan and the
// catalogs (EntryFactsSource), then completed with what the run has learnt on its way.
struct EntryFacts {
  // The catalog's signature verified: an entry it gives no digest for is vouched for by
  // nothing, as the signature covers the catalog's text alone.
  bool digest_required = false;
  bool folds_case = false;                  // the card matches names without regard to case
  std::optional<std::string> name_problem;  // why this system cannot store its name
  // Why the card cannot hold it under its name: an earlier entry owns that name there.
  std::optional<std::string> clash;
  bool needs_directory = false;  // its Path is neither in the scan nor made yet this run
  bool listed = false;           // the scan lists its ID: the card holds it
  // Listed: the length of the card's file, as the scan found it.
  std::optional<int64_t> card_size;
  // Listed: the card's file was read and is not what the catalog's digest says (or could
  // not be read).
  bool content_differs = false;
  // Where the card folds case: the scan's name of the file the card holds under the
  // entry's name (perhaps another spelling of it).
  std::optional<std::string> held_as;
  bool card_gone = false;            // the run has found the card gone
  bool begun_ahead = false;          // its own transfer is under way, begun before its turn
  bool same_name_in_flight = false;  // another transfer to its name on the card is under way
  // A transfer under way writes to the name of one of its directories: should that name
  // be a directory, the transfer's file there is named by its answer, perhaps as this one.
  bool directory_in_flight = false;
  // The card holds a directory under its name: its answer names the file written there,
  // which may be any file of that directory.
  bool into_directory = false;
};

// Why an entry is passed over without a line.
enum class UnseenReason { kOutsideRoot, kTooDeep, kReservedName };

struct Decision {
  enum class Kind {
    kSkipUnseen,     // counted as checked, nothing printed
    kFail,           // a line of its own with `failure`; the run goes on
    kMakeDirectory,  // its directory first; then decide again, without needs_directory
    kUpToDate,
    kTransfer,
  };
  Kind kind = Kind::kSkipUnseen;
  UnseenReason unseen{};  // kSkipUnseen
  std::string failure;    // kFail
  // kUpToDate: the card's spelling of the name, to become the catalog's; "" when equal.
  std::string rename_from;
  // kUpToDate: older releases beside the entry go (an earlier run's removal was cut).
  bool remove_superseded = false;
  // kTransfer: a file the card holds under another spelling of the name takes the
  // entry's name before the transfer looks at it.
  bool settle_spelling = false;
  // kTransfer: the card's file under this identifier is not the catalog's: it is written
  // anew from its start, never continued (it carries no marker to tell what it is).
  bool rewrite = false;
  // kTransfer: the other transfer to the same name ends first (one writer per file).
  bool after_duplicates = false;
  // kTransfer: every transfer under way ends first, as the file it writes cannot be told
  // from theirs beforehand (into_directory, directory_in_flight). Never begun ahead.
  bool after_all_in_flight = false;
};

// The only place that decides. Pure: reads `entry` and `facts`, touches nothing.
Decision Decide(const file::File& entry, const EntryFacts& facts);

// Whether the card holds the entry's identifier under a file that is not the catalog's:
// of another length than the catalog gives, or found to differ by its content.
bool HeldFileDiffers(const file::File& entry, const EntryFacts& facts);

// The card and the catalogs as the run found them at the start; all must outlive this.
class EntryFactsSource {
 public:
  // `content_differs`: the identifiers of the card files whose content was found to
  // differ from the catalog's digest (none when null). `digest_required`: each entry's
  // EntryFacts::digest_required.
  EntryFactsSource(const Card& card, const file::Catalog& local, const FirstByKey& local_keys,
                   const FirstByKey& remote_keys,
                   const std::unordered_set<std::string>* content_differs = nullptr,
                   bool digest_required = false)
      : card_(card),
        local_(local),
        local_keys_(local_keys),
        remote_keys_(remote_keys),
        content_differs_(content_differs),
        digest_required_(digest_required) {}

  // What these say of `entry` (from memory alone); what the run learns as it goes
  // (card_gone, begun_ahead, the transfers in flight, into_directory) is left false, and
  // so is a clash that cannot change the decision (a listed entry on a card that keeps
  // letter case, whose file is the catalog's).
  EntryFacts Read(const file::File& entry) const;

 private:
  const Card& card_;
  const file::Catalog& local_;
  const FirstByKey& local_keys_;
  const FirstByKey& remote_keys_;
  const std::unordered_set<std::string>* content_differs_;
  const bool digest_required_;
  // Room for the local entries looked up, reused from one entry to the next.
  mutable file::File found_;
};

}  // namespace korval
