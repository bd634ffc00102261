/*
 * Keeps a small text record beside a file in transfer: a title line, the announced length and the
 * last-modified value. Writing, reading and removing all derive the record's path from the file's
 * own, so the two are tied by directory and name alone. The writer and the reader must agree on
 * the line formats, so a change to one needs the same change in the other. CommitBatch drops the
 * records of finished files after one sync of the volume.
 */
#include "file/partial_marker.h"

#include <charconv>
#include <sstream>

#include <fmt/format.h>

#include "platform/platform.h"

namespace korval::file {
namespace {

constexpr std::string_view kMarkerTitle = "korval partial file 1";
constexpr size_t kMarkerLimit = 4096;

}  // namespace

std::string PartialMarkerName(std::string_view file_name) {
  Md5Hasher md5;
  return PartialMarkerName(file_name, md5);
}

std::string PartialMarkerName(std::string_view file_name, Md5Hasher& md5) {
  return std::string(kPartialMarkerPrefix).append(md5.Hex(file_name));
}

std::string PartialMarkerPath(const std::string& file_path) {
  // Only the last component is hashed and the separator is kept, so "games/a.rbf" gives "games/" +
  // prefix + MD5 of "a.rbf". A path without a separator gives the bare marker name.
  const size_t slash = platform::LastSeparator(file_path);
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(file_path)
                                    : std::string_view(file_path).substr(slash + 1);
  std::string marker = PartialMarkerName(name);
  if (slash == std::string::npos) return marker;
  return file_path.substr(0, slash + 1) + marker;
}

Error WritePartialMarker(const platform::DirectoryTree& tree, const std::string& file_path,
                         const PartialOrigin& origin) {
  const std::string path = PartialMarkerPath(file_path);
  // Line ends and NULs could forge another field: such a value is no usable origin.
  std::string modified = origin.last_modified;
  if (modified.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) modified = "?";
  const std::string text =
      fmt::format("{}\nlength {}\nlast-modified {}\n", kMarkerTitle, origin.length, modified);
  // Created anew, never written through whatever stood there: a link (to a file outside
  // the card, to a device, dangling) or a hard link goes first, so only the card's own
  // directory entry changes. A directory there is not removed: the entry fails.
  if (Error err = tree.RemoveName(path); err && !err.IsNotFound()) {
    return Error(fmt::format("cannot replace the partial-file marker: {}", err.text()));
  }
  platform::OutputFile out;
  if (Error err = tree.OpenFile(path, platform::OutputFile::Mode::kCreateNew, out)) return err;
  size_t written = 0;
  if (Error err = out.Write(text.data(), text.size(), written)) return err;
  if (written != text.size()) return Error("short write");
  return out.Close();
}

Error ReadPartialMarker(const platform::DirectoryTree& tree, const std::string& file_path,
                        std::optional<PartialOrigin>& out) {
  out.reset();
  const std::string path = PartialMarkerPath(file_path);
  const PartialOrigin unusable{.length = -2, .last_modified = ""};
  std::string text;
  if (Error err = tree.ReadSmallFile(path, kMarkerLimit, text)) {
    if (err.IsNotFound()) return Error();
    return Error(fmt::format("the partial-file marker cannot be used: {}", err.text()));
  }
  // Set before parsing, so that each early return below reports a marker that exists but matches
  // no answer. Only a fully parsed marker replaces it.
  out = unusable;
  if (text.size() > kMarkerLimit) return Error();
  std::istringstream content(text);
  std::string line;
  if (!std::getline(content, line) || line != kMarkerTitle) return Error();
  PartialOrigin origin;
  constexpr std::string_view kLength = "length ";
  if (!std::getline(content, line) || !line.starts_with(kLength)) return Error();
  const char* first = line.data() + kLength.size();
  const char* last = line.data() + line.size();
  // The number must fill the rest of the line: "length 12x" stops at "x" and is unusable, as is an
  // empty number. -1 passes, since it stands for no announced length.
  auto [end, ec] = std::from_chars(first, last, origin.length);
  if (ec != std::errc() || end != last || origin.length < -1) return Error();
  constexpr std::string_view kModified = "last-modified ";
  if (!std::getline(content, line) || !line.starts_with(kModified)) return Error();
  origin.last_modified = line.substr(kModified.size());
  // The writer stores "?" for a value it could not keep on one line, so `out` stays at length -2.
  if (origin.last_modified == "?") return Error();
  out = origin;
  return Error();
}

Error RemovePartialMarker(const platform::DirectoryTree& tree, const std::string& file_path) {
  Error err = tree.RemoveFile(PartialMarkerPath(file_path));
  return err.IsNotFound() ? Error() : err;
}

Error RemoveFileAndMarker(const platform::DirectoryTree& tree, const std::string& file_path) {
  Error err = tree.RemoveFile(file_path);
  if (err.ok() || err.IsNotFound()) RemovePartialMarker(tree, file_path);
  return err;
}

Error CommitBatch::Commit() {
  if (files_.empty()) return Error();
  // The sync has to precede the first removal, or a marker could vanish while its file's data are
  // not yet on the device. A failure here keeps the list, so Commit can be called again.
  if (Error err = platform::SyncVolume(volume_path_)) return err;
  Error first;
  for (const std::string& file : files_) {
    // One failed removal does not stop the batch: the remaining markers are still tried and the
    // first error is returned. The list is emptied either way.
    Error err = RemovePartialMarker(tree_, file);
    if (err && first.ok()) first = std::move(err);
  }
  files_.clear();
  return first;
}

}  // namespace korval::file
