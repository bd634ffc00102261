// A file that is still being written carries a marker beside it: a dot-file in the same
// directory whose name is fixed by the file's name. The scan never counts a marked file
// as present, so a transfer cut by a crash, a kill or a pulled card is fetched again. The
// marker goes only once the file's data are on the device (a commit), or with the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "file/md5_hex.h"
#include "platform/directory_tree.h"

namespace korval::file {

inline constexpr std::string_view kPartialMarkerPrefix = ".korval-partial-";

// The marker's name for a file named `file_name`: the prefix and the MD5 of the name, so
// that it fits wherever the name itself fits.
std::string PartialMarkerName(std::string_view file_name);
// The same with a digest context the caller keeps for many names (a scan of a card).
std::string PartialMarkerName(std::string_view file_name, Md5Hasher& md5);

// The marker's path for the file at `file_path`.
std::string PartialMarkerPath(const std::string& file_path);

// What a partial file was started from: the answer that its bytes came with.
struct PartialOrigin {
  int64_t length = -1;        // the announced length, -1 for none
  std::string last_modified;  // the Last-Modified value as sent, "" for none

  bool operator==(const PartialOrigin&) const = default;
};

// Every operation below acts within `tree` (the card's, or the folder beside the
// program): no link below its root is followed.

// Writes the marker of `file_path` anew: whatever file or link stood at its path (the
// program's own name) is removed first and the marker created in its place, never
// written through a link. A directory there is an error.
Error WritePartialMarker(const platform::DirectoryTree& tree, const std::string& file_path,
                         const PartialOrigin& origin);

// The marker of `file_path` into `out`: nullopt when the file carries none. A marker that
// cannot be understood (or is over a few KiB) gives an origin that matches no answer
// (length -2), so the file is written anew rather than continued. Anything but a regular
// file at the marker's path (a link, a directory, a FIFO, a device) is an error: it is
// never followed, read or removed. The read never blocks and reads a few KiB at most.
Error ReadPartialMarker(const platform::DirectoryTree& tree, const std::string& file_path,
                        std::optional<PartialOrigin>& out);

// Removes the marker of `file_path`; none there is no error.
Error RemovePartialMarker(const platform::DirectoryTree& tree, const std::string& file_path);

// Removes the file at `file_path` (never a directory), then its marker, should it have
// one: the file first, so that a cut in between leaves nothing that could count as
// present. The marker goes only when the file went or was already gone; the error is
// the file's removal's (not found included), a marker left behind is none, as such a
// marker is harmless.
Error RemoveFileAndMarker(const platform::DirectoryTree& tree, const std::string& file_path);

// Files whose transfers have succeeded but whose markers still stand. Commit puts their
// data on the device (one sync of the volume for the whole batch, or the per-file flush
// that the system did already) and then removes the markers; until then each file still
// counts as missing, so a card pulled in between costs a new transfer, never a file.
class CommitBatch {
 public:
  // `volume_path`: any path on the volume that holds the files (the card root); the
  // markers go within `tree`.
  CommitBatch(platform::DirectoryTree tree, std::string volume_path)
      : tree_(std::move(tree)), volume_path_(std::move(volume_path)) {}

  void Add(std::string file_path) { files_.push_back(std::move(file_path)); }
  bool empty() const { return files_.empty(); }
  // On failure the markers stay.
  Error Commit();

 private:
  platform::DirectoryTree tree_;
  std::string volume_path_;
  std::vector<std::string> files_;
};

}  // namespace korval::file
