#include "partial_orphans.h"

#include <algorithm>
#include <optional>

#include "file/partial_marker.h"
#include "platform/platform.h"

namespace korval {

std::vector<file::File> OrphanedPartialFiles(const std::vector<file::File>& marked,
                                             const file::Catalog& remote,
                                             const FirstByKey& remote_keys) {
  std::vector<file::File> orphans;
  file::File found;
  for (const file::File& candidate : marked) {
    if (remote.Find(candidate.id, found).ok()) continue;
    if (remote_keys.Find(candidate.path, candidate.name, found)) continue;
    orphans.push_back(candidate);
  }
  return orphans;
}

bool StillMarked(const file::File& orphan, const Card& card) {
  const std::string path = orphan.CompleteFileName(card.root());
  platform::FileStatus status;
  // Only a regular file with a marker that is a regular file too: nothing else is removed.
  if (card.boundary().Stat(path, status) || status.kind != platform::FileStatus::Kind::kRegular)
    return false;
  std::optional<file::PartialOrigin> origin;
  return file::ReadPartialMarker(card.boundary(), path, origin).ok() && origin.has_value();
}

void RemoveLoneMarkers(const std::vector<std::string>& lone_markers, const Card& card) {
  for (const std::string& relative : lone_markers) {
    const size_t slash = relative.rfind('/');
    std::string dir = card.root();
    if (slash > 0) dir.append("/").append(relative, 0, slash);
    dir += "/";
    const std::string name = relative.substr(slash + 1);
    std::vector<platform::DirEntry> listed;
    if (platform::ListDirectory(dir, listed)) continue;
    // A transfer of this run may have made its file since the scan.
    const bool marks_one = std::any_of(listed.begin(), listed.end(), [&](const auto& item) {
      return !item.is_directory && file::PartialMarkerName(item.name) == name;
    });
    // The tree removes a regular file only: anything else there stays.
    if (!marks_one) card.boundary().RemoveFile(dir + name);
  }
}

}  // namespace korval
