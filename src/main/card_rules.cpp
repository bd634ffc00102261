#include "card_rules.h"

#include <fmt/format.h>

#include "base/text.h"
#include "file/card_names.h"
#include "file/partial_marker.h"
#include "file/scan.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace korval {
namespace {

// Catalog paths are checked by both systems' rules wherever the program runs.
bool IsSeparator(char c) { return platform::IsPathSeparator(c, true); }

// Calls `visit` with each segment of `path` (separated by "/" or "\\") until it
// returns true; returns whether one did.
template <typename Visit>
bool AnySegment(std::string_view path, Visit visit) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (visit(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// Windows drops trailing dots and spaces, so a segment made only of them becomes ".",
// ".." or nothing: on Windows it escapes like "..".
bool BecomesDots(std::string_view segment) {
  if (segment == "..") return true;
  if (!platform::UsesWindowsPaths() || segment.empty()) return false;
  return segment.find_first_not_of(". ") == std::string_view::npos;
}

bool HasDotDotSegment(std::string_view path) { return AnySegment(path, BecomesDots); }

std::string CatalogName(const file::File& entry) { return entry.path + "/" + entry.name; }

}  // namespace

bool TooDeep(const file::File& entry) {
  if (entry.path.empty()) return false;
  int segments = 1;
  for (char c : entry.path) segments += IsSeparator(c) ? 1 : 0;
  // A Path of N segments puts its files N folders below the root.
  return segments > file::kMaxFolderDepth;
}

bool EscapesRoot(const file::File& entry) {
  std::string_view path = entry.path;
  std::string_view name = entry.name;
  if (path.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return true;
  }
  if (!path.empty() && IsSeparator(path[0])) return true;    // absolute, or a share
  if (platform::WindowsVolumeLength(path) > 0) return true;  // a drive
  if (HasDotDotSegment(path)) return true;
  if (name.empty() || BecomesDots(name)) return true;
  return name.find_first_of("/\\") != std::string_view::npos;
}

std::optional<std::string> NameProblem(const file::File& entry) {
  if (!platform::UsesWindowsPaths()) return std::nullopt;
  std::optional<std::string> problem;
  const auto note_problem = [&problem](std::string_view segment) {
    const file::WindowsNameIssue issue = file::WindowsNameProblem(segment);
    if (issue != file::WindowsNameIssue::kNone) {
      problem = "the name " + Quote(segment) + " cannot be stored on Windows: " +
                (issue == file::WindowsNameIssue::kDeviceName ? "it is a device name"
                                                              : "it ends in a dot or a space");
    }
    return problem.has_value();
  };
  if (!entry.path.empty() && AnySegment(entry.path, note_problem)) return problem;
  note_problem(entry.name);
  return problem;
}

// The run's own names are ASCII: a card that folds case matches them in any ASCII case.
bool ReservedName(const file::File& entry) {
  if (text::StartsWithIgnoringCase(entry.name, file::kPartialMarkerPrefix)) return true;
  return entry.path.empty() && text::EqualsIgnoringCase(entry.name, kCardLockName);
}

bool SkippedUnseen(const file::File& entry) {
  return EscapesRoot(entry) || TooDeep(entry) || ReservedName(entry);
}

std::optional<std::string_view> RefusedSegment(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (file::HasCardRefusedCharacter(segment)) return segment;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> Clash(const file::File& entry, const FirstByKey& remote_keys) {
  file::File owner;
  if (!remote_keys.Find(entry.path, entry.name, owner) || owner.id == entry.id) return std::nullopt;
  return fmt::format("the card cannot tell {} from {}, which the catalog lists first",
                     CatalogName(entry), CatalogName(owner));
}

}  // namespace korval
