#include "card_spelling.h"

#include <vector>

#include "card_rules.h"
#include "file/card_names.h"
#include "file/partial_marker.h"
#include "platform/platform.h"

namespace korval {
namespace {

// The name in `dir` that the card folds onto `name`, other than `name` itself; "" when
// the listing has none, or holds `name` itself (a file or a directory): a rename to it
// would replace what stands there.
std::string OtherSpelling(const std::string& dir, std::string_view name, bool want_directory) {
  std::vector<platform::DirEntry> listed;
  if (platform::ListDirectory(dir, listed)) return "";
  const std::string folded = file::FoldCase(name);
  std::string found;
  for (const platform::DirEntry& item : listed) {
    if (item.name == name) return "";
    if (found.empty() && item.is_directory == want_directory && file::FoldCase(item.name) == folded)
      found = item.name;
  }
  return found;
}

}  // namespace

void CardSpelling::BuildFirstSpellings() {
  built_ = true;
  file::File entry;
  std::string last_path;
  for (size_t i = 0; i < remote_.size(); ++i) {
    remote_.Get(i, entry);
    if (i > 0 && entry.path == last_path) continue;
    last_path = entry.path;
    if (entry.path.empty() || EscapesRoot(entry) || TooDeep(entry)) continue;
    // Walks the path's prefixes: "A/B/C" gives "A", "A/B" and "A/B/C", the last when find returns
    // npos. try_emplace keeps the spelling already there, so the earliest entry wins.
    for (size_t end = 0; end != std::string::npos;) {
      end = entry.path.find('/', end + 1);
      const std::string_view prefix = std::string_view(entry.path).substr(0, end);
      first_spelling_.try_emplace(file::FoldCase(prefix), prefix);
    }
  }
}

// A directory the map lacks, such as one from an entry skipped while building, is recorded under
// the spelling given here.
const std::string& CardSpelling::FirstSpelling(const std::string& folded_prefix,
                                               std::string_view spelled) {
  if (!built_) BuildFirstSpellings();
  return first_spelling_.try_emplace(folded_prefix, spelled).first->second;
}

void CardSpelling::SettleDirectories(std::string_view path) {
  if (!card_.folds_case() || path.empty()) return;
  std::string parent = card_.root();  // the card's spelling so far, the catalog's once settled
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string folded = file::FoldCase(path.substr(0, end));
    const std::string& wanted_prefix = FirstSpelling(folded, path.substr(0, end));
    const std::string wanted = wanted_prefix.substr(wanted_prefix.find_last_of('/') + 1);
    if (settled_.insert(folded).second) {
      const std::string found = OtherSpelling(parent + "/", wanted, true);
      if (!found.empty() && card_.StillThere()) {
        card_.boundary().Rename(parent + "/" + found, parent + "/" + wanted);
      }
    }
    parent += "/" + wanted;
    start = end + 1;
  }
}

void CardSpelling::RenameFile(const file::File& entry, std::string_view card_name) {
  if (!card_.StillThere()) return;
  const std::string dir = entry.CompletePath(card_.root()) + "/";
  // Never over another file that holds the catalog's spelling already.
  if (OtherSpelling(dir, entry.name, false) != card_name) return;
  card_.boundary().Rename(dir + std::string(card_name), dir + entry.name);
}

void CardSpelling::SettleBeforeTransfer(const file::File& entry) {
  if (!card_.folds_case()) return;
  const file::CardBoundary& tree = card_.boundary();
  platform::FileStatus status;
  if (tree.Stat(entry.CompleteFileName(card_.root()), status)) return;  // nothing there
  const std::string dir = entry.CompletePath(card_.root()) + "/";
  const std::string found = OtherSpelling(dir, entry.name, false);
  if (found.empty() || !card_.StillThere()) return;
  if (tree.Rename(dir + found, dir + entry.name)) return;
  const std::string old_marker = dir + file::PartialMarkerName(found);
  if (tree.Stat(old_marker, status).ok()) {
    // The program's own marker: one left under the new name is stale.
    const std::string new_marker = dir + file::PartialMarkerName(entry.name);
    tree.RemoveFile(new_marker);
    tree.Rename(old_marker, new_marker);
  }
}

}  // namespace korval
