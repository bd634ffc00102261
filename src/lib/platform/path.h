// Path text by the rules of either system: which characters separate elements, how long a
// Windows path's drive or share prefix is, a path's directory part. Pure text work, so it
// is built and tested everywhere; `windows_paths` picks the rules ("\\" and "/" separators,
// drive and share prefixes) rather than the POSIX ones ("/" only).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korval::platform {

constexpr bool IsPathSeparator(char c, bool windows_paths) {
  return c == '/' || (windows_paths && c == '\\');
}

// The position of the last separator in `path`, or npos.
size_t LastSeparator(std::string_view path, bool windows_paths);
// The same by this host's rules.
size_t LastSeparator(std::string_view path);

// The length of the volume prefix of a Windows path: "C:" for a drive, "\\server\share"
// for a share (also in the "\\?\UNC\server\share" form), "\\?\C:" and the like for device
// paths; 0 when the path has none. Either separator counts.
size_t WindowsVolumeLength(std::string_view path);

// The directory part of `path`: "." when it holds no separator, "/" when its only one
// comes first.
std::string DirectoryPart(std::string_view path, bool windows_paths);
// The same by this host's rules.
std::string DirectoryPart(std::string_view path);

}  // namespace korval::platform
