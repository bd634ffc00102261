/*
 * Splits path text without touching the file system. WindowsVolumeLength scans forward for the
 * prefix, while DirectoryPart cuts at what LastSeparator finds searching backward. The overloads
 * without a flag pass on the host's own rules.
 */
#include "platform/path.h"

#include "platform/platform.h"

namespace korval::platform {

size_t WindowsVolumeLength(std::string_view path) {
  const auto separator = [](char c) { return IsPathSeparator(c, true); };
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  // Three characters at least, so that path[2] below can be read.
  if (path.size() < 3 || !separator(path[0]) || !separator(path[1])) return 0;
  // "\\?\..." and "\\.\...": a device namespace; "\\?\C:" keeps its drive, "\\?\UNC\" a share.
  if ((path[2] == '?' || path[2] == '.') && path.size() >= 4 && separator(path[3])) {
    const std::string_view rest = path.substr(4);
    if (rest.size() >= 4 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") &&
        separator(rest[3])) {
      // Just past "\\?\UNC\". For "\\?\UNC\server\share\x" the first pass stops at 14 and steps to
      // 15, the second stops at 20, the length returned.
      size_t end = 8;
      for (int parts = 0; parts < 2; ++parts) {
        while (end < path.size() && !separator(path[end])) ++end;
        if (parts == 0 && end < path.size()) ++end;
      }
      return end;
    }
    size_t end = 4;
    while (end < path.size() && !separator(path[end])) ++end;
    return end;
  }
  // "\\server\share"
  size_t end = 2;
  while (end < path.size() && !separator(path[end])) ++end;
  // An empty server name ("\\\x") means no volume; "\\server" alone counts whole, 8.
  if (end == 2 || end == path.size()) return end == 2 ? 0 : end;
  ++end;
  while (end < path.size() && !separator(path[end])) ++end;
  return end;
}

size_t LastSeparator(std::string_view path, bool windows_paths) {
  return path.find_last_of(windows_paths ? std::string_view("/\\") : std::string_view("/"));
}

size_t LastSeparator(std::string_view path) { return LastSeparator(path, UsesWindowsPaths()); }

std::string DirectoryPart(std::string_view path, bool windows_paths) {
  const size_t last = LastSeparator(path, windows_paths);
  if (last == std::string_view::npos) return ".";
  // Cutting at 0 would leave an empty string for "/a"; "a/b/" gives "a/b".
  return last == 0 ? "/" : std::string(path.substr(0, last));
}

std::string DirectoryPart(std::string_view path) { return DirectoryPart(path, UsesWindowsPaths()); }

}  // namespace korval::platform
