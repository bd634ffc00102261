// The marker beside a file that is still being written, and the commit that removes it
// once the file's data are on the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace korval::update {

// What a partial file was started from: the answer that its bytes came with.
struct PartialOrigin {
  int64_t length = -1;        // the announced length, -1 for none
  std::string last_modified;  // the Last-Modified value as sent, "" for none

  bool operator==(const PartialOrigin&) const = default;
};

// The marker's path for the file at `file_path`.
std::string PartialMarkerPath(const std::string& file_path);

// Writes the marker of `file_path` anew: whatever file or link stood at its path is
// removed first and the marker created in its place, never written through a link. A
// directory there is an error.
Error WritePartialMarker(const std::string& file_path, const PartialOrigin& origin);

// The marker of `file_path` into `out`: nullopt when the file carries none. A marker that
// cannot be understood (or is over a few KiB) gives an origin that matches no answer
// (length -2), so the file is written anew rather than continued. Anything but a regular
// file at the marker's path (a link, a directory, a FIFO, a device) is an error: it is
// never followed, read or removed. The read never blocks and reads a few KiB at most.
Error ReadPartialMarker(const std::string& file_path, std::optional<PartialOrigin>& out);

// Files whose transfers have succeeded but whose markers still stand. Commit puts their
// data on the device (one sync of the volume for the whole batch, or the per-file flush
// that the system did already) and then removes the markers; until then each file still
// counts as missing, so a card pulled in between costs a new transfer, never a file.
class CommitBatch {
 public:
  // `volume_path`: any path on the volume that holds the files (the card root).
  explicit CommitBatch(std::string volume_path) : volume_path_(std::move(volume_path)) {}

  void Add(std::string file_path) { files_.push_back(std::move(file_path)); }
  bool empty() const { return files_.empty(); }
  // On failure the markers stay.
  Error Commit();

 private:
  std::string volume_path_;
  std::vector<std::string> files_;
};

}  // namespace korval::update
