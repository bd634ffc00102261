#include "file/scan.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "file/md5_hex.h"
#include "file/partial_marker.h"
#include "platform/platform.h"

namespace korval::file {
namespace {

constexpr std::string_view kCoreSuffix = ".rbf";

bool IsAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool IsCoreChar(char c) { return IsAsciiAlnum(c) || c == '-'; }
bool IsVersionChar(char c) { return IsCoreChar(c) || c == '_'; }

// One scan of a card: the digest context and the catalog under construction are shared by
// all levels.
class Scanner {
 public:
  Scanner(std::string_view root, HiddenFiles* hidden) : root_(root), hidden_(hidden) {}

  // Appends the files below root + "/" + sub. On failure the entries are left as this
  // level found them before the failing subdirectory, so the caller sees exactly the
  // entries this level had gathered.
  Error ScanLevel(const std::string& sub, int depth) {
    if (depth > kMaxFolderDepth) return Error("max recursion limit reached");

    std::string dir;
    dir.reserve(root_.size() + 1 + sub.size());
    dir.append(root_).append("/").append(sub);
    std::vector<platform::DirEntry> listed;
    if (Error err = platform::ListDirectory(dir, listed)) return err;

    const std::string_view path =
        sub.empty() ? std::string_view() : std::string_view(sub).substr(1);
    // Markers of files still being written; usually there are none.
    std::vector<std::string_view> markers;
    for (const platform::DirEntry& item : listed) {
      if (item.name.starts_with(kPartialMarkerPrefix)) markers.push_back(item.name);
    }
    std::vector<bool> claimed(markers.size(), false);
    for (platform::DirEntry& item : listed) {
      if (item.name.empty()) continue;
      // Dot names too carry markers (the catalog may list them).
      if (!markers.empty() && !item.is_directory && IsMarked(item.name, markers, claimed)) {
        if (hidden_ != nullptr) hidden_->marked.push_back(Describe(path, item));
        continue;
      }
      if (item.name[0] == '.') continue;
      if (item.is_directory) {
        const size_t gathered = catalog_.size();
        if (Error err = ScanLevel(sub + "/" + item.name, depth + 1)) {
          catalog_.Truncate(gathered);
          return err;
        }
        continue;
      }
      catalog_.Append(Describe(path, item));
    }
    if (hidden_ != nullptr) NoteLoneMarkers(path, markers, claimed);
    return Error();
  }

  Catalog TakeCatalog() { return std::move(catalog_); }

 private:
  bool IsMarked(std::string_view name, const std::vector<std::string_view>& markers,
                std::vector<bool>& claimed) {
    const std::string marker = PartialMarkerName(name, md5_);
    const auto found = std::find(markers.begin(), markers.end(), marker);
    if (found == markers.end()) return false;
    claimed[found - markers.begin()] = true;
    return true;
  }

  void NoteLoneMarkers(std::string_view path, const std::vector<std::string_view>& markers,
                       const std::vector<bool>& claimed) {
    for (size_t i = 0; i < markers.size(); ++i) {
      if (!claimed[i]) hidden_->lone_markers.push_back(std::string(path) + "/" += markers[i]);
    }
  }

  // The entry of a listed file, put together in one scratch File, whose texts keep their
  // room from file to file.
  const File& Describe(std::string_view path, const platform::DirEntry& listed) {
    File& entry = scratch_;
    entry.path.assign(path);
    entry.name.assign(listed.name);
    key_.assign(path).append("/").append(listed.name);
    entry.id = md5_.Hex(key_);
    entry.timestamp = listed.mtime;
    entry.size = listed.size;
    entry.core.clear();
    entry.version.clear();
    SplitCoreFileName(listed.name, entry.core, entry.version);
    return entry;
  }

  std::string_view root_;
  HiddenFiles* hidden_;
  Md5Hasher md5_;
  std::string key_;  // Path + "/" + Name of the entry being built
  File scratch_;
  Catalog catalog_;
};

}  // namespace

bool SplitCoreFileName(std::string_view name, std::string& core, std::string& version) {
  if (name.size() <= kCoreSuffix.size() || !name.ends_with(kCoreSuffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - kCoreSuffix.size());
  // The core part cannot hold "_", so the separator is the first "_".
  const size_t separator = stem.find('_');
  if (separator == std::string_view::npos || separator == 0 || separator + 1 == stem.size()) {
    return false;
  }
  for (size_t i = 0; i < separator; ++i) {
    if (!IsCoreChar(stem[i])) return false;
  }
  for (size_t i = separator + 1; i < stem.size(); ++i) {
    if (!IsVersionChar(stem[i])) return false;
  }
  core = stem.substr(0, separator);
  version = stem.substr(separator + 1);
  return true;
}

Error GetLocalCatalog(std::string_view root, std::string_view sub, int depth, Catalog& out,
                      HiddenFiles* hidden) {
  if (hidden != nullptr) *hidden = HiddenFiles();
  Scanner scanner(root, hidden);
  Error err = scanner.ScanLevel(std::string(sub), depth);
  out = scanner.TakeCatalog();
  return err;
}

}  // namespace korval::file
