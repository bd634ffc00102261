// Transfers begun before their turn: while one file is shown, the next ones the run will
// transfer are already under way, so that several are fetched at once while their
// progress lines still come one after another, in catalog order.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "card.h"
#include "card_spelling.h"
#include "file/catalog.h"
#include "sync_decision.h"
#include "update/download.h"

namespace korval {

// The mode of every directory the run makes on the card.
inline constexpr unsigned kDirectoryMode = 0755;

// Whether the card holds a directory under the entry's own name: a transfer there writes
// the file its answer names inside it.
bool DestinationIsDirectory(const Card& card, const file::File& entry);

// A transfer under way, counted by the card's name of its file until it is dropped.
class Underway {
 public:
  Underway(std::unordered_multiset<std::string>& names, std::string name,
           update::PendingDownload download);
  Underway(Underway&& other) noexcept;
  Underway& operator=(Underway&&) = delete;
  ~Underway();

  const std::string& name() const { return name_; }
  update::PendingDownload& download() { return download_; }

 private:
  std::unordered_multiset<std::string>* names_;
  std::string name_;
  update::PendingDownload download_;
};

// Directories made ahead of their turn for transfers begun early (relative paths, each
// level on its own). When its turn comes, such a directory is reported as created then,
// and its ancestors no longer count as new, as if it had been made in order.
class DirectoriesMadeAhead {
 public:
  // Makes each missing level of `path` and notes it; false when a level could not be
  // made (the run then tries again in order and reports why).
  bool Make(const file::CardBoundary& card, std::string_view path);
  // Whether `path` was made ahead and not yet reported; forgets it and its ancestors.
  bool Take(std::string_view path);

 private:
  std::unordered_set<std::string> made_;
};

class LookAhead {
 public:
  struct Setup {
    std::string arch;
    size_t transfers = 1;  // the most under way at once, the one shown included
    update::DownloadOptions options;
  };
  // All but `setup` must outlive this object.
  LookAhead(Setup setup, const file::Catalog& remote, const Card& card,
            const EntryFactsSource& facts, CardSpelling& spelling);

  // Moves the transfer begun ahead for the entry at `index`, if any, into `into`. It
  // stays counted as under way until it has been shown or, were its turn to decide
  // otherwise, waited for.
  void Take(size_t index, std::optional<Underway>& into);
  // Whether a transfer to the entry's name on the card is under way.
  bool InFlight(const file::File& entry) const;
  // Whether a transfer under way writes to the name of one of the entry's directories.
  bool DirectoryInFlight(const file::File& entry) const;
  // Waits for the transfers begun ahead to the card's name `key`.
  void WaitForDuplicates(const std::string& key);
  // Waits for every transfer begun ahead.
  void WaitForAll();
  // Begins the transfer of `entry` at its turn, shown at once; with `rewrite` the file
  // found under its name is written anew from its start (Decision::rewrite).
  Underway BeginAtTurn(const file::File& entry, std::string key, bool rewrite);
  // Keeps up to the most transfers running: `shown` (the entry at `current`) and those
  // begun after it. Ended ones wait for their turn, a bounded number of them, holding no
  // buffers or connections.
  void BeginMore(size_t current, update::PendingDownload& shown, bool card_gone);
  // See DirectoriesMadeAhead::Take.
  bool TakeMadeDirectory(std::string_view path) { return made_ahead_.Take(path); }

 private:
  // Whether `next`, examined before its turn, is one its turn will transfer; makes its
  // directory and settles its spelling when it is, and sets `rewrite` as its decision
  // does. Anything doubtful is left for its turn.
  bool BeginsEarly(const file::File& next, const std::string& key, bool card_gone, bool& rewrite);
  Underway Begin(const file::File& entry, std::string key, update::StartOn start, bool rewrite);

  Setup setup_;
  const file::Catalog& remote_;
  const Card& card_;
  const EntryFactsSource& facts_;
  CardSpelling& spelling_;
  DirectoriesMadeAhead made_ahead_;
  // The card names of every transfer under way: a second transfer of one file waits
  // for its turn. Declared before `ahead_`, whose transfers leave it as they go.
  std::unordered_multiset<std::string> in_flight_;
  std::map<size_t, Underway> ahead_;  // catalog index -> transfer begun before its turn
  size_t examined_ = 0;               // the next entry the look-ahead examines
  file::File next_;                   // room reused from one examined entry to the next
};

}  // namespace korval
