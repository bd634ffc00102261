#include "superseded.h"

namespace korval {
namespace {

std::string Key(const file::File& entry) { return entry.path + '\0' + entry.core; }

}  // namespace

SupersededFiles::SupersededFiles(const file::Catalog& local, const file::Catalog& remote)
    : local_(local), remote_(remote) {}

// Built when the first core file has been written: a run that writes none never walks
// the local catalog here.
void SupersededFiles::Build() {
  built_ = true;
  taken_.assign(local_.size(), false);
  file::File entry;
  for (size_t i = 0; i < local_.size(); ++i) {
    local_.Get(i, entry);
    if (!entry.core.empty()) by_path_and_core_[Key(entry)].push_back(i);
  }
}

std::vector<file::File> SupersededFiles::Take(const file::File& written) {
  std::vector<file::File> result;
  if (written.core.empty()) return result;
  if (!built_) Build();
  auto it = by_path_and_core_.find(Key(written));
  if (it == by_path_and_core_.end()) return result;
  file::File found;
  for (size_t index : it->second) {
    if (taken_[index]) continue;
    const file::File candidate = local_[index];
    if (candidate.name == written.name) continue;
    if (remote_.Find(candidate.id, found).ok()) continue;  // still in the catalog
    if (remote_.FindByName(candidate.path, candidate.name, found).ok()) continue;
    taken_[index] = true;
    result.push_back(candidate);
  }
  return result;
}

}  // namespace korval
