#include "file/catalog.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace korval::file {
namespace {

constexpr std::string_view kFileNotFound = "file not found";

// Lets the maps be probed with a string_view without building a std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Path and name joined so that no two different pairs give the same key, whatever bytes
// they hold: the path's length comes first.
std::string PathNameKey(std::string_view path, std::string_view name) {
  std::string key = std::to_string(path.size());
  key += ':';
  key += path;
  key += name;
  return key;
}

}  // namespace

struct Catalog::Index {
  TextMap<size_t> by_id;         // ID -> position of its first entry
  TextMap<size_t> by_path_name;  // PathNameKey -> position of its first entry
  TextSet paths;
};

std::string File::CompletePath(std::string_view root) const {
  std::string out;
  out.reserve(root.size() + 1 + path.size());
  out.append(root).append("/").append(path);
  return out;
}

std::string File::CompleteFileName(std::string_view root) const {
  std::string out;
  out.reserve(root.size() + 2 + path.size() + name.size());
  out.append(root).append("/").append(path).append("/").append(name);
  return out;
}

// Texts up to 27 bytes are shown whole: 26 and 27 bytes would gain nothing from a cut
// that keeps 28 bytes behind "...".
std::string File::Abbr() const {
  constexpr size_t kKeep = 28;
  std::string full = path + "/" + name;
  if (full.size() < kKeep) return full;
  return "..." + full.substr(full.size() - kKeep);
}

Catalog::Catalog(std::vector<File> entries) : entries_(std::move(entries)) {}

void Catalog::Append(File entry) {
  entries_.push_back(std::move(entry));
  index_.reset();
}

const Catalog::Index& Catalog::GetIndex() const {
  if (index_) return *index_;
  auto index = std::make_shared<Index>();
  index->by_id.reserve(entries_.size());
  index->by_path_name.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const File& entry = entries_[i];
    // emplace keeps the first position of a duplicate key.
    index->by_id.emplace(entry.id, i);
    index->by_path_name.emplace(PathNameKey(entry.path, entry.name), i);
    index->paths.emplace(entry.path);
  }
  index_ = std::move(index);
  return *index_;
}

Error Catalog::Find(std::string_view id, File& out) const {
  const Index& index = GetIndex();
  auto it = index.by_id.find(id);
  if (it == index.by_id.end()) {
    out = File();
    return Error(std::string(kFileNotFound));
  }
  out = entries_[it->second];
  return Error();
}

Error Catalog::FindByName(std::string_view path, std::string_view name, File& out) const {
  const Index& index = GetIndex();
  auto it = index.by_path_name.find(PathNameKey(path, name));
  if (it == index.by_path_name.end()) {
    out = File();
    return Error(std::string(kFileNotFound));
  }
  out = entries_[it->second];
  return Error();
}

bool Catalog::PathExists(std::string_view path) const {
  const Index& index = GetIndex();
  return index.paths.find(path) != index.paths.end();
}

}  // namespace korval::file
