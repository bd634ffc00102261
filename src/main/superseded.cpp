#include "superseded.h"

namespace korval {

SupersededFiles::SupersededFiles(const file::Catalog& local, const file::Catalog& remote,
                                 const Card& card, const FirstByKey& remote_keys)
    : local_(local), remote_(remote), card_(card), remote_keys_(remote_keys) {}

// Built when the first core file has been written: a run that writes none never walks
// the local catalog here.
void SupersededFiles::Build() {
  built_ = true;
  taken_.assign(local_.size(), false);
  file::File entry;
  for (size_t i = 0; i < local_.size(); ++i) {
    local_.Get(i, entry);
    if (!entry.core.empty()) by_path_and_core_[card_.Key(entry.path, entry.core)].push_back(i);
  }
}

std::vector<file::File> SupersededFiles::Take(const file::File& written) {
  std::vector<file::File> result;
  if (written.core.empty()) return result;
  if (!built_) Build();
  auto it = by_path_and_core_.find(card_.Key(written.path, written.core));
  if (it == by_path_and_core_.end()) return result;
  file::File found;
  for (size_t index : it->second) {
    if (taken_[index]) continue;
    const file::File candidate = local_[index];
    if (card_.Key("", candidate.name) == card_.Key("", written.name)) continue;
    if (remote_.Find(candidate.id, found).ok()) continue;  // still in the catalog
    if (remote_keys_.First(candidate.path, candidate.name) != FirstByKey::kNone) continue;
    taken_[index] = true;
    result.push_back(candidate);
  }
  return result;
}

}  // namespace korval
