// A directory and the files below it, reached without ever following a link below it:
// every write a run makes to a card (or beside the program) goes through one of these,
// so that a link, a junction or a device planted on the card can never lead a write
// anywhere else. One implementation per system (directory_tree_posix.cpp,
// directory_tree_win32.cpp).
//
// Every `path` given is a full path as the user spells it: the root as given, a
// separator, then the rest ("/media/card/games/x.rbf" for the root "/media/card"); a path
// that is not below the root is an error, except that Stat and MakeDirectories take the
// root itself too. The root itself may be a link or a mount point:
// it is resolved once, when the tree is opened. Below it, every level must be a directory
// and the last one what the operation expects; a link, a FIFO, a socket or a device met on
// the way (or a file where a directory is needed) is refused with Error::Blocked, whose
// text names the path as the user spells it, and is left as it is.
//
// A tree without a root (default-constructed) stands for no boundary: its operations are
// the plain ones of platform.h, links followed, for callers that write where they are
// told (tests, tools).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace korval::platform {

// Why `path`, whose status is `status`, is no regular file (Error::Blocked); none when it is.
Error NotARegularFile(const FileStatus& status, const std::string& path);

class DirectoryTree {
 public:
  DirectoryTree() = default;
  // The tree below `root` as given, its links not resolved (they are followed at every
  // operation); nothing is checked now.
  explicit DirectoryTree(std::string root) : root_(root), resolved_(std::move(root)) {}

  // The tree below `root`, which must be an existing directory; its links are resolved
  // now, and the operations start from what they led to.
  static Error Open(std::string root, DirectoryTree& out);

  // The root as given ("" for none).
  const std::string& root() const { return root_; }

  // Whether `path` lies below the root (always true without a root).
  bool Holds(std::string_view path) const;
  // The part of `path` below the root, without leading separators ("" for the root
  // itself); false when `path` is neither the root nor below it.
  bool Below(std::string_view path, std::string_view& relative) const;
  // The root with its links resolved: where the operations start.
  const std::string& resolved() const { return resolved_; }

  // The status of what stands at `path` itself, never following a link: a link shows as
  // FileStatus::Kind::kLink. Error::IsNotFound() when nothing is there or a directory on
  // the way is missing; Error::Blocked when something that is not a directory stands on
  // the way.
  Error Stat(const std::string& path, FileStatus& out) const;

  // Creates the directory `path` and every missing level between it and the root (never
  // the root nor anything above it), with the given permission bits. A directory that
  // exists is no error; anything else at a level (a file, a link, a dangling link) is
  // Error::Blocked.
  Error MakeDirectories(const std::string& path, unsigned mode) const;

  // Opens the regular file at `path` for writing, as OutputFile::Open does, without
  // following a link and without ever blocking on a FIFO or a device: anything but a
  // regular file at `path` is Error::Blocked. A file that has other names too (a hard
  // link) is never written in place: for kAppend that is Error::Blocked; for the other
  // modes this name is given a new file of its own (the other names keep theirs).
  Error OpenFile(const std::string& path, OutputFile::Mode mode, OutputFile& file) const;

  // ReadSmallFile below the root.
  Error ReadSmallFile(const std::string& path, size_t limit, std::string& out) const;
  // ReadFileThrough below the root.
  Error ReadFile(const std::string& path, bool from_device, const ReadSink& take) const;

  // Removes the regular file at `path`; a directory, a link or anything else there is
  // Error::Blocked and stays. Error::IsNotFound() when nothing is there.
  Error RemoveFile(const std::string& path) const;

  // Removes the name `path`, whatever file, link, FIFO or device it names (a link itself,
  // never what it leads to), but never a directory: for a name that is the program's own.
  Error RemoveName(const std::string& path) const;

  // Renames `from` to `to` in place (both below the root), never replacing anything at
  // `to`: an existing `to` is an error ("rename FROM TO: file exists"). On a card that
  // folds letter case, `to` may differ from `from` in letter case alone.
  Error Rename(const std::string& from, const std::string& to) const;

  // Sets the access and modification time of the file at `path`, not following a link.
  Error SetFileTimes(const std::string& path, int64_t unix_seconds) const;

 private:
  std::string root_;      // as given: texts name paths by it
  std::string resolved_;  // its links resolved: operations start here
};

}  // namespace korval::platform
