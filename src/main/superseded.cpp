#include "superseded.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "file/md5_hex.h"
#include "file/partial_marker.h"
#include "file/scan.h"
#include "platform/platform.h"

namespace korval {

SupersededFiles::SupersededFiles(const file::Catalog& local, const file::Catalog& remote,
                                 const Card& card, const FirstByKey& remote_keys)
    : local_(local), remote_(remote), card_(card), remote_keys_(remote_keys) {}

namespace {

uint32_t HashKey(std::string_view key) {
  const uint64_t hash = std::hash<std::string_view>{}(key);
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

// About this many pairs share a range of the directory.
constexpr size_t kPairsPerRange = 8;

}  // namespace

// Built when the first core file is looked at: a run over no cores never walks the local
// catalog here. Eight bytes a core file: the keys themselves are made again where a hash
// matches, which only a group's own files and rare collisions do.
void SupersededFiles::Build() {
  built_ = true;
  taken_.assign(local_.size(), false);
  // Room for every entry: the pages a catalog without cores leaves untouched cost nothing,
  // and growing would hold two copies at once.
  by_path_and_core_.reserve(local_.size());
  for (size_t i = 0; i < local_.size(); ++i) {
    local_.Get(i, candidate_);
    if (candidate_.core.empty()) continue;
    card_.AssignKey(candidate_.path, candidate_.core, key_);
    by_path_and_core_.emplace_back(HashKey(key_), static_cast<uint32_t>(i));
  }
  std::sort(by_path_and_core_.begin(), by_path_and_core_.end());
  range_starts_.assign(by_path_and_core_.size() / kPairsPerRange + 2, 0);
  size_t at = 0;
  for (size_t range = 0; range < range_starts_.size(); ++range) {
    while (at < by_path_and_core_.size() && RangeOf(by_path_and_core_[at].first) < range) ++at;
    range_starts_[range] = static_cast<uint32_t>(at);
  }
}

// Hashes are spread evenly: their leading bits tell the range.
size_t SupersededFiles::RangeOf(uint32_t hash) const {
  return (uint64_t{hash} * (range_starts_.size() - 1)) >> 32;
}

bool SupersededFiles::Supersedes(const file::File& written, uint32_t index) {
  if (taken_[index]) return false;
  local_.Get(index, candidate_);
  card_.AssignKey(candidate_.path, candidate_.core, key_);
  if (key_ != group_) return false;
  card_.AssignKey("", candidate_.name, key_);
  card_.AssignKey("", written.name, name_key_);
  if (key_ == name_key_) return false;
  // Each local file is looked at once a run: one the catalog lists is never superseded.
  taken_[index] = true;
  if (remote_.Find(candidate_.id, found_).ok()) return false;
  return !remote_keys_.Find(candidate_.path, candidate_.name, found_);
}

std::vector<file::File> SupersededFiles::Take(const file::File& written, bool with_partial) {
  std::vector<file::File> result;
  if (written.core.empty()) return result;
  if (!built_) Build();
  card_.AssignKey(written.path, written.core, group_);
  const uint32_t hash = HashKey(group_);
  const size_t range = RangeOf(hash);
  const auto begin = by_path_and_core_.begin();
  for (auto it = std::lower_bound(begin + range_starts_[range], begin + range_starts_[range + 1],
                                  std::make_pair(hash, uint32_t{0}));
       it != by_path_and_core_.end() && it->first == hash; ++it) {
    if (Supersedes(written, it->second)) result.push_back(candidate_);
  }
  if (with_partial) AddPartial(written, result);
  return result;
}

// Marked files are not in the local catalog: the directory itself is looked at.
void SupersededFiles::AddPartial(const file::File& written, std::vector<file::File>& result) {
  std::vector<platform::DirEntry> listed;
  // An unreadable directory adds nothing; what Take has gathered so far stands.
  if (platform::ListDirectory(written.CompletePath(card_.root()), listed)) return;
  file::File found;
  for (const platform::DirEntry& item : listed) {
    if (item.is_directory || item.name.starts_with('.') ||
        card_.Key("", item.name) == card_.Key("", written.name)) {
      continue;
    }
    file::File candidate;
    // SplitCoreFileName fills in the candidate's core and version; the core must then match
    // exactly, letter case included.
    if (!file::SplitCoreFileName(item.name, candidate.core, candidate.version) ||
        candidate.core != written.core) {
      continue;
    }
    const std::string marker = file::PartialMarkerName(item.name);
    // Searches the whole listing, so a marker is found even if its name is one the loop skips as a
    // candidate.
    const bool marked = std::any_of(listed.begin(), listed.end(),
                                    [&](const platform::DirEntry& e) { return e.name == marker; });
    if (!marked) continue;
    candidate.path = written.path;
    candidate.name = item.name;
    // No catalog supplies an identifier here, so it is computed from path and name: "a" and "b"
    // hash as "a/b". The look-up by identifier below depends on it.
    candidate.id = file::Md5Hex(candidate.path + "/" + candidate.name);
    candidate.timestamp = item.mtime;
    if (remote_.Find(candidate.id, found).ok()) continue;  // still in the catalog
    if (remote_keys_.Find(candidate.path, candidate.name, found)) continue;
    // Comes last, so only files that are really returned are remembered.
    if (!partial_taken_.insert(candidate.path + "/" + candidate.name).second) continue;
    result.push_back(std::move(candidate));
  }
}

}  // namespace korval
