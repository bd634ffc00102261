// Older releases of a core that a fresh transfer has replaced on the card.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "file/catalog.h"

namespace korval {

class SupersededFiles {
 public:
  // Both catalogs must outlive this object and stay unchanged.
  SupersededFiles(const file::Catalog& local, const file::Catalog& remote);

  // The local files that `written` (a core file just transferred) supersedes: same Path
  // and Core, another Name, and neither their ID nor their Path and Name listed by the
  // server, so nothing the server still wants is ever picked. Each local file is
  // returned at most once per run.
  std::vector<file::File> Take(const file::File& written);

 private:
  void Build();

  const file::Catalog& local_;
  const file::Catalog& remote_;
  std::unordered_map<std::string, std::vector<size_t>> by_path_and_core_;
  std::vector<bool> taken_;
  bool built_ = false;
};

}  // namespace korval
