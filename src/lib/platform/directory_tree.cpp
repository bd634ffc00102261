// What both implementations of directory_tree.h share: which paths lie below the root.
#include "platform/directory_tree.h"

#include "platform/path.h"

namespace korval::platform {

Error NotARegularFile(const FileStatus& status, const std::string& path) {
  switch (status.kind) {
    case FileStatus::Kind::kRegular: return Error();
    case FileStatus::Kind::kDirectory: return Error::Blocked(path + " is a directory");
    case FileStatus::Kind::kLink: return Error::Blocked(path + " is a link, not a regular file");
    case FileStatus::Kind::kOther: break;
  }
  return Error::Blocked(path + " is not a regular file");
}

bool DirectoryTree::Below(std::string_view path, std::string_view& relative) const {
  // Trailing separators come off this view, so that the root "/card/" also matches the path
  // "/card"; one character always stays, which keeps "/" whole.
  std::string_view root = root_;
  const bool windows_paths = UsesWindowsPaths();
  while (root.size() > 1 && IsPathSeparator(root.back(), windows_paths)) root.remove_suffix(1);
  // Compared byte for byte: a path must spell the root exactly as root_ does, letter case
  // included.
  if (!path.starts_with(root)) return false;
  relative = path.substr(root.size());
  // "/card" holds "/card/x" but not "/cardx"; a root "/" holds every absolute path.
  const bool root_ends_in_separator = !root.empty() && IsPathSeparator(root.back(), windows_paths);
  if (!root_ends_in_separator && !relative.empty() && !IsPathSeparator(relative[0], windows_paths))
    return false;
  // For the root "/card", "/card//x" gives "x", and "/card" itself gives an empty text and still
  // true.
  while (!relative.empty() && IsPathSeparator(relative[0], windows_paths))
    relative.remove_prefix(1);
  return true;
}

// The empty root is settled first because Below would refuse a path such as "x/y" there, finding
// no separator at its start.
bool DirectoryTree::Holds(std::string_view path) const {
  std::string_view relative;
  return root_.empty() || Below(path, relative);
}

}  // namespace korval::platform
