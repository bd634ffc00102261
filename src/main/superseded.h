// Older releases of a core that a fresh transfer has replaced on the card.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "card.h"
#include "file/catalog.h"
#include "first_by_key.h"

namespace korval {

class SupersededFiles {
 public:
  // All must outlive this object and stay unchanged; `remote_keys` indexes `remote`.
  SupersededFiles(const file::Catalog& local, const file::Catalog& remote, const Card& card,
                  const FirstByKey& remote_keys);

  // The local files that `written` (a core file on the card) supersedes: same Path and
  // Core, another Name, and neither their ID nor their name on the card (Path and Name,
  // folded where the card folds case) listed by the server, so nothing the server still
  // wants is ever picked, nor the file just written under another spelling. With
  // `with_partial`, the marked partial files of that core in its directory too (a release
  // whose transfer was cut, which the scan does not list); removing one takes its marker
  // along. Each file is returned at most once per run.
  std::vector<file::File> Take(const file::File& written, bool with_partial = true);

 private:
  void Build();
  size_t RangeOf(uint32_t hash) const;
  // Whether `written` supersedes the local entry at `index`, copied into candidate_ when
  // it lies in the group whose key is in group_; marks it taken once looked at.
  bool Supersedes(const file::File& written, uint32_t index);
  void AddPartial(const file::File& written, std::vector<file::File>& result);

  const file::Catalog& local_;
  const file::Catalog& remote_;
  const Card& card_;
  const FirstByKey& remote_keys_;
  // (hash of the card key of Path and Core, index) of every local core file, sorted:
  // a group's files lie together in catalog order, among those of any equal hash.
  std::vector<std::pair<uint32_t, uint32_t>> by_path_and_core_;
  // Where the pairs of each range of hashes begin, the last one past the end: a look-up
  // searches a few pairs, not the whole.
  std::vector<uint32_t> range_starts_;
  std::vector<bool> taken_;
  // Room reused from one look-up to the next: each up-to-date core asks once.
  std::string group_, key_, name_key_;
  file::File candidate_, found_;
  std::unordered_set<std::string> partial_taken_;  // Path + "/" + Name
  bool built_ = false;
};

}  // namespace korval
