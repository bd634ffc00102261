#include "first_by_key.h"

#include <algorithm>
#include <functional>

namespace korval {

void FirstByKey::Build() const {
  built_ = true;
  sorted_.reserve(catalog_.size());
  file::File entry;
  std::string key;
  for (size_t i = 0; i < catalog_.size(); ++i) {
    catalog_.Get(i, entry);
    card_.AssignKey(entry.path, entry.name, key);
    sorted_.emplace_back(std::hash<std::string_view>{}(key), static_cast<uint32_t>(i));
  }
  std::sort(sorted_.begin(), sorted_.end());
}

size_t FirstByKey::First(std::string_view path, std::string_view name) const {
  if (!built_) Build();
  const std::string key = card_.Key(path, name);
  const uint64_t hash = std::hash<std::string_view>{}(key);
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(hash, uint32_t{0}));
  file::File entry;
  for (; it != sorted_.end() && it->first == hash; ++it) {
    catalog_.Get(it->second, entry);
    if (card_.Key(entry.path, entry.name) == key) return it->second;
  }
  return kNone;
}

}  // namespace korval

namespace korval {

bool FirstByKey::Find(std::string_view path, std::string_view name, file::File& out) const {
  if (!card_.folds_case()) return catalog_.FindByName(path, name, out).ok();
  const size_t index = First(path, name);
  if (index == kNone) return false;
  catalog_.Get(index, out);
  return true;
}

}  // namespace korval
