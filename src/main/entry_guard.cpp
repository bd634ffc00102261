#include "entry_guard.h"

#include <string_view>

namespace korval {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool HasDrivePrefix(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return false;
  char c = path[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool HasDotDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

constexpr int kMaxPathSegments = 10;

}  // namespace

bool TooDeep(const file::File& entry) {
  if (entry.path.empty()) return false;
  int segments = 1;
  for (char c : entry.path) segments += IsSeparator(c) ? 1 : 0;
  return segments > kMaxPathSegments;
}

bool EscapesRoot(const file::File& entry) {
  std::string_view path = entry.path;
  std::string_view name = entry.name;
  if (path.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return true;
  }
  if (!path.empty() && IsSeparator(path[0])) return true;  // absolute, or a share
  if (HasDrivePrefix(path)) return true;
  if (HasDotDotSegment(path)) return true;
  if (name.empty() || name == "..") return true;
  return name.find_first_of("/\\") != std::string_view::npos;
}

}  // namespace korval
