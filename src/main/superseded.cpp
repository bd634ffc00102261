/*
 * Picks the older files of a core that may go once `written` is in place; deleting them is left to
 * the caller. Take searches an index of the local catalog, built when first needed, and AddPartial
 * reads the directory for marked files. Both drop candidates that the remote catalog still lists,
 * by identifier or by card name. The taken sets last from call to call, so later calls pass over
 * what earlier ones dealt with.
 */
#include "superseded.h"

#include <algorithm>

#include "file/md5_hex.h"
#include "file/partial_marker.h"
#include "file/scan.h"
#include "platform/platform.h"

namespace korval {

SupersededFiles::SupersededFiles(const file::Catalog& local, const file::Catalog& remote,
                                 const Card& card, const FirstByKey& remote_keys)
    : local_(local), remote_(remote), card_(card), remote_keys_(remote_keys) {}

// Built when the first core file has been written: a run that writes none never walks
// the local catalog here.
void SupersededFiles::Build() {
  built_ = true;
  // Flags are numbered like the local catalog, and by_path_and_core_ stores the same indexes.
  taken_.assign(local_.size(), false);
  file::File entry;
  for (size_t i = 0; i < local_.size(); ++i) {
    local_.Get(i, entry);
    if (!entry.core.empty()) by_path_and_core_[card_.Key(entry.path, entry.core)].push_back(i);
  }
}

std::vector<file::File> SupersededFiles::Take(const file::File& written, bool with_partial) {
  std::vector<file::File> result;
  if (written.core.empty()) return result;
  if (!built_) Build();
  auto it = by_path_and_core_.find(card_.Key(written.path, written.core));
  file::File found;
  file::File candidate;
  for (size_t index : it != by_path_and_core_.end() ? it->second : std::vector<size_t>()) {
    if (taken_[index]) continue;
    local_.Get(index, candidate);
    // Comes before the flag is set, so a file skipped here can still be judged in a later call for
    // another release.
    if (card_.Key("", candidate.name) == card_.Key("", written.name)) continue;
    // Each local file is looked at once a run: one the catalog lists is never superseded.
    taken_[index] = true;
    if (remote_.Find(candidate.id, found).ok()) continue;
    if (remote_keys_.Find(candidate.path, candidate.name, found)) continue;
    result.push_back(candidate);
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
