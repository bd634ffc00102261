// Older releases of a core that a fresh transfer has replaced on the card.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "file/catalog.h"

namespace korval {

class SupersededFiles {
 public:
  // Both catalogs must outlive this object and stay unchanged. `root`: the card root.
  SupersededFiles(const file::Catalog& local, const file::Catalog& remote, std::string root);

  // The local files that `written` (a core file on the card) supersedes: same Path and
  // Core, another Name, and neither their ID nor their Path and Name listed by the
  // server, so nothing the server still wants is ever picked. With `with_partial`, the
  // marked partial files of that core in its directory too (a release whose transfer was
  // cut, which the scan does not list); removing one takes its marker along. Each file is
  // returned at most once per run.
  std::vector<file::File> Take(const file::File& written, bool with_partial = true);

 private:
  void Build();
  void AddPartial(const file::File& written, std::vector<file::File>& result);

  const file::Catalog& local_;
  const file::Catalog& remote_;
  const std::string root_;
  std::unordered_map<std::string, std::vector<size_t>> by_path_and_core_;
  std::vector<bool> taken_;
  std::unordered_set<std::string> partial_taken_;  // Path + "/" + Name
  bool built_ = false;
};

}  // namespace korval
