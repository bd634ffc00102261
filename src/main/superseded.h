// Older releases of a core that a fresh transfer has replaced on the card.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "card.h"
#include "file/catalog.h"
#include "name_index.h"

namespace korval {

class SupersededFiles {
 public:
  // All must outlive this object and stay unchanged; `remote_keys` indexes `remote`.
  SupersededFiles(const file::Catalog& local, const file::Catalog& remote, const Card& card,
                  const FirstByKey& remote_keys);

  // The local files that `written` (a core file just transferred) supersedes: same Path
  // and Core, another Name, and neither their ID nor their name on the card (Path and
  // Name, folded where the card folds case) listed by the server, so nothing the server
  // still wants is ever picked, nor the file just written under another spelling. Each
  // local file is returned at most once per run.
  std::vector<file::File> Take(const file::File& written);

 private:
  void Build();

  const file::Catalog& local_;
  const file::Catalog& remote_;
  const Card& card_;
  const FirstByKey& remote_keys_;
  std::unordered_map<std::string, std::vector<size_t>> by_path_and_core_;
  std::vector<bool> taken_;
  bool built_ = false;
};

}  // namespace korval
