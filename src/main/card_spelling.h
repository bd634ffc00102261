// On a card that matches names without regard to letter case, a catalog name and the
// card's name can differ only in case: the card holds the file, under another spelling.
// These renames bring the card's spelling to the catalog's (moving no data), so the next
// run finds every name as the catalog writes it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "card.h"
#include "file/catalog.h"

namespace korval {

class CardSpelling {
 public:
  // Both must outlive this object. Does nothing on a card that keeps letter case.
  CardSpelling(const Card& card, const file::Catalog& remote) : card_(card), remote_(remote) {}

  // Renames each directory on the way to `path` whose name on the card differs from the
  // catalog's spelling of it: the first one in catalog order, so that two spellings in
  // one catalog never rename a directory to and fro. Each directory once a run.
  void SettleDirectories(std::string_view path);

  // Renames the file that the card holds as `card_name` in the entry's directory (a name
  // the card folds onto the entry's) to the entry's own name.
  void RenameFile(const file::File& entry, std::string_view card_name);

  // Before a transfer: a file that the card holds under another spelling of the entry's
  // name (an unfinished one, which the scan does not count) takes the entry's name, and
  // its partial-file marker follows it, so that the transfer examines that file and its
  // marker rather than a marker that is not there.
  void SettleBeforeTransfer(const file::File& entry);

 private:
  const std::string& FirstSpelling(const std::string& folded_prefix, std::string_view spelled);
  void BuildFirstSpellings();

  const Card& card_;
  const file::Catalog& remote_;
  bool built_ = false;
  std::unordered_map<std::string, std::string> first_spelling_;  // folded directory -> catalog's
  std::unordered_set<std::string> settled_;                      // folded directories done
};

}  // namespace korval
