#include "publish/publish.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "file/card_names.h"
#include "file/scan.h"
#include "json/json.h"
#include "platform/platform.h"

namespace korval::publish {

namespace {

using platform::PathStatus;

constexpr unsigned kDirMode = 0755;
// api/arch lists a few names; a file larger than this is not one the publisher wrote.
constexpr size_t kLargestArchList = 16 << 20;

// One path segment of a URL and a file name at once: letters, digits, ".", "-", "_",
// not starting with "." (so never ".", ".." or a hidden name).
bool IsSegment(std::string_view text) {
  if (text.empty() || text.front() == '.') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Error CheckSegment(std::string_view what, std::string_view text) {
  if (IsSegment(text)) return {};
  return Error(fmt::format(
      "invalid {} {}: use letters, digits, \".\", \"-\" and \"_\", not starting with \".\"", what,
      Quote(text)));
}

// Names as the cards see them. A card is FAT32 or exFAT, often written on Windows: names
// are matched without regard to letter case, some characters and the device names are
// refused, and Windows drops a trailing "." or " ".

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Why a name cannot be published at all: every client skips or splits a name holding
// "\" (a separator to it) and no card holds a control character. Empty when it can.
std::string RefusedName(std::string_view name) {
  if (name.find('\\') != std::string_view::npos) {
    return "a name holding \"\\\" cannot be published: clients take it for a directory separator";
  }
  for (char c : name) {
    if (IsControl(c))
      return "a name holding a control character cannot be published: no card can hold it";
  }
  return "";
}

// Why a FAT/exFAT card or Windows cannot hold a name that Linux can; empty when they can.
std::string UnholdableName(std::string_view name) {
  if (file::HasCardRefusedCharacter(name)) {
    return "FAT, exFAT and Windows refuse the characters : * ? \" < > | in a name: clients cannot "
           "write it";
  }
  switch (file::WindowsNameProblem(name)) {
    case file::WindowsNameIssue::kTrailingDotOrSpace:
      return "Windows drops a trailing \".\" or \" \" from a name: clients there cannot write it";
    case file::WindowsNameIssue::kDeviceName:
      return "Windows takes the name for a device: clients there cannot write it";
    case file::WindowsNameIssue::kNone: break;
  }
  return "";
}

// Checks the names of one catalog entry (each directory of its path, then its name) in
// catalog order: an error for a name no client can write; one warning for each other
// name a card cannot hold, and for each name that differs only in letter case from one
// listed before it in the same directory.
class NameCheck {
 public:
  NameCheck(std::string dir, std::vector<std::string>& warnings)
      : dir_(std::move(dir)), warnings_(warnings) {}

  Error Check(const file::File& entry) {
    const std::string rel = entry.path.empty() ? entry.name : entry.path + "/" + entry.name;
    for (size_t start = 0;;) {
      const size_t end = std::min(rel.find('/', start), rel.size());
      const std::string_view name = std::string_view(rel).substr(start, end - start);
      const std::string prefix = rel.substr(0, end);
      if (const std::string why = RefusedName(name); !why.empty()) {
        return Error(fmt::format("{}: {}", Quote(Full(rel)), why));
      }
      if (checked_.insert(prefix).second) {
        if (const std::string why = UnholdableName(name); !why.empty()) {
          warnings_.push_back(fmt::format("{}: {}", Quote(Full(prefix)), why));
        }
        // Only a clash within one directory is told: two files in directories that
        // clash already follow from the directories' warning.
        const auto [first, fresh] = spellings_.emplace(file::FoldCase(prefix), prefix);
        if (!fresh && first->second.compare(0, start, prefix, 0, start) == 0) {
          warnings_.push_back(
              fmt::format("{} differs only in letter case from {}, listed before it: a FAT, exFAT "
                          "or Windows card "
                          "holds one of the two, and clients sync only the first",
                          Quote(Full(prefix)), Quote(Full(first->second))));
        }
      }
      if (end == rel.size()) return {};
      start = end + 1;
    }
  }

 private:
  std::string Full(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

  std::string dir_;
  std::vector<std::string>& warnings_;
  std::set<std::string> checked_;                 // names already checked, as relative paths
  std::map<std::string, std::string> spellings_;  // folded relative path -> its first spelling
};

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Error MakeDirs(const std::string& path) { return platform::MakeDirectories(path, kDirMode); }

// A temporary name beside `path`, hidden from listings of the tree's users.
std::string TempBeside(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return fmt::format("{}.{}.publish-tmp", dir, name);
}

Error Rename(const std::string& from, const std::string& to) {
  if (Error err = platform::RenameReplace(from, to)) {
    platform::RemoveFile(from);
    return err;
  }
  return {};
}

// Writes `text` to `path` through a temporary file and a rename.
Error WriteDocument(const std::string& path, std::string_view text) {
  const std::string temp = TempBeside(path);
  platform::OutputFile file;
  if (Error err = file.Open(temp, platform::OutputFile::Mode::kReplace)) return err;
  size_t written = 0;
  Error err = file.Write(text.data(), text.size(), written);
  if (err.ok() && written != text.size()) err = Error(fmt::format("write {}: short write", temp));
  if (Error closed = file.Close(); err.ok()) err = closed;
  if (err) {
    platform::RemoveFile(temp);
    return err;
  }
  return Rename(temp, path);
}

// Hashes the bytes a read or a copy hands over, a step behind it.
class ContentHash {
 public:
  platform::ReadSink Sink() {
    return [this](const char* data, size_t size) {
      hash_.Update(data, size);
      return Error();
    };
  }
  Error Finish(Content& out) {
    out.size = static_cast<int64_t>(hash_.size());
    return hash_.Finish(out.sha256);
  }

 private:
  digest::BackgroundSha256 hash_;
};

Error ContentOfFile(const std::string& path, Content& out) {
  ContentHash hash;
  if (Error err = platform::ReadFileThrough(path, false, hash.Sink())) return err;
  return hash.Finish(out);
}

// Places the file `source` (already resolved: `st` is the status of its bytes) at
// `target`: nothing when the target already holds it, else a hard link or, when `copy`
// is set or linking fails, a copy with the source's permission bits and time; both
// through a temporary name and a rename. `content` is what the target then holds, read
// from the tree (a copy is hashed as it is written).
Error PlaceFile(const std::string& source, const PathStatus& st, bool copy,
                const std::string& target, FilesReport& report, Content& content) {
  PathStatus have;
  if (platform::StatPath(target, false, have).ok() && have.type == PathStatus::Type::kRegular) {
    const bool same_file = have.device == st.device && have.file_id == st.file_id;
    // A copy made before (same size and time to the nanosecond) is kept as it is.
    const bool same_copy = have.size == st.size && have.mtime_ns == st.mtime_ns;
    if (same_file || same_copy) {
      ++report.unchanged;
      return ContentOfFile(target, content);
    }
  }
  const std::string temp = TempBeside(target);
  platform::RemoveFile(temp);  // a leftover of an interrupted run, if any
  Error placed;
  if (!copy && platform::MakeHardLink(source, temp).ok()) {
    ++report.linked;
    placed = ContentOfFile(temp, content);
  } else {
    ContentHash hash;
    placed = platform::CopyFileWithTime(source, temp, st.mtime_ns, hash.Sink());
    if (placed.ok()) placed = hash.Finish(content);
    if (placed.ok()) ++report.copied;
  }
  if (placed) {
    platform::RemoveFile(temp);
    return placed;
  }
  return Rename(temp, target);
}

// Removes every file in `dir` whose name `keep` does not hold; counts them in `removed`.
Error RemoveOthers(const std::string& dir, const std::set<std::string>& keep, size_t& removed) {
  std::vector<platform::DirEntry> entries;
  if (Error err = platform::ListDirectory(dir, entries)) return err;
  for (const platform::DirEntry& entry : entries) {
    if (entry.is_directory || keep.count(entry.name)) continue;
    if (Error err = platform::RemoveFile(dir + "/" + entry.name)) return err;
    if (!entry.name.starts_with(".")) ++removed;
  }
  return {};
}

Error CheckDirectory(const std::string& path, std::string_view what) {
  platform::FileStatus st;
  if (Error err = platform::Stat(path, st)) return err;
  if (!st.is_directory) return Error(fmt::format("{} {} is not a directory", what, path));
  return {};
}

// Canonical form of a path whose last parts may not exist yet.
std::string Canonical(const std::string& path) {
  if (std::string resolved; platform::ResolvePath(path, resolved).ok()) return resolved;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return Canonical(".") + "/" + path;
  if (slash == 0) return path;
  return Canonical(path.substr(0, slash)) + path.substr(slash);
}

bool Inside(const std::string& path, const std::string& dir) {
  return path == dir || (path.starts_with(dir) && (dir == "/" || path[dir.size()] == '/'));
}

// The architectures already listed in `tree`/api/arch (none when it does not exist).
Error ReadArchList(const std::string& path, std::vector<std::string>& out) {
  std::string body;
  if (Error err = platform::ReadSmallFile(path, kLargestArchList, body)) {
    return err.IsNotFound() ? Error() : err;
  }
  if (body.size() > kLargestArchList) {
    return Error(fmt::format(
        "{} is larger than {} bytes: not a list of architectures; the tree is left as it is", path,
        kLargestArchList));
  }
  if (Error err = json::DecodeStringList(body, out)) {
    return Error(
        fmt::format("{} is not a JSON list of architectures ({}); the tree is left as it is", path,
                    err.text()));
  }
  return {};
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string StringListJson(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonString(texts[i]);
  }
  out += "]\n";
  return out;
}

namespace {

std::string SizeMember(int64_t size) {
  return fmt::format("{}:{}", JsonString(json::entry_key::kSize), size);
}

std::string Sha256Member(const digest::Sha256Digest& sha256) {
  return fmt::format("{}:{}", JsonString(json::entry_key::kSha256),
                     JsonString(digest::Sha256Hex(sha256)));
}

}  // namespace

std::string CatalogJson(const file::Catalog& catalog) {
  if (catalog.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t i = 0; i < catalog.size(); ++i) {
    const file::File entry = catalog[i];
    const auto member = [&out](std::string_view key, const std::string& value) {
      out.append(JsonString(key)).append(":").append(JsonString(value)).append(",");
    };
    out += '{';
    if (!entry.id.empty()) member(json::entry_key::kId, entry.id);
    member(json::entry_key::kPath, entry.path);
    member(json::entry_key::kName, entry.name);
    if (!entry.core.empty()) member(json::entry_key::kCore, entry.core);
    if (!entry.version.empty()) member(json::entry_key::kVersion, entry.version);
    out += fmt::format("{}:{}", JsonString(json::entry_key::kTs), entry.timestamp);
    if (entry.size) out.append(",").append(SizeMember(*entry.size));
    if (entry.sha256) out.append(",").append(Sha256Member(*entry.sha256));
    out += i + 1 < catalog.size() ? "},\n" : "}\n";
  }
  out += "]\n";
  return out;
}

std::string VersionJson(std::string_view label, const std::vector<Build>& builds) {
  std::string out = "{\"latest\":" + JsonString(label);
  if (!builds.empty()) {
    out += ",\"builds\":{";
    for (size_t i = 0; i < builds.size(); ++i) {
      const Content& content = builds[i].content;
      out += fmt::format("{}{}:{{{},{}}}", i > 0 ? "," : "", JsonString(builds[i].identity),
                         SizeMember(content.size), Sha256Member(content.sha256));
    }
    out += '}';
  }
  out += "}\n";
  return out;
}

namespace {

// Where a catalog entry's bytes come from, and whether they must be copied.
struct Source {
  std::string path;
  PathStatus st;
  bool copy = false;
};

// The source of `entry` of the folder at `root`: its name checked, a regular file or a
// link to one.
Error SourceOf(const file::File& entry, const std::string& root, NameCheck& names, Source& out) {
  out.path = entry.CompleteFileName(root);
  if (!text::IsUtf8(entry.path) || !text::IsUtf8(entry.name)) {
    return Error(
        fmt::format("{}: the name is not UTF-8 text, which the catalog cannot carry", out.path));
  }
  if (Error err = names.Check(entry)) return err;
  if (Error err = platform::StatPath(out.path, false, out.st)) return err;
  if (out.st.type == PathStatus::Type::kLink) {
    // A link is one entry of the scan; its target's bytes are published, as a copy
    // carrying the link's own time, which the catalog holds.
    const int64_t link_time = out.st.mtime_ns;
    if (platform::StatPath(out.path, true, out.st) || out.st.type != PathStatus::Type::kRegular) {
      return Error(
          fmt::format("{}: a link to anything but a regular file cannot be published", out.path));
    }
    out.st.mtime_ns = link_time;
    out.copy = true;
  } else if (out.st.type != PathStatus::Type::kRegular) {
    return Error(fmt::format("{}: not a regular file", out.path));
  }
  return Error();
}

}  // namespace

Error PublishFiles(std::string_view arch, const std::string& dir_in, const std::string& tree_in,
                   FilesReport& report) {
  report = {};
  if (Error err = CheckSegment("architecture", arch)) return err;
  const std::string dir = StripTrailingSlashes(dir_in);
  const std::string tree = StripTrailingSlashes(tree_in);
  if (dir.empty() || tree.empty()) return Error("the folder and the tree must be named");
  if (Error err = CheckDirectory(dir, "the folder")) return err;
  if (platform::FileStatus tree_st; platform::Stat(tree, tree_st).ok() && !tree_st.is_directory) {
    return Error(fmt::format("the tree {} is not a directory", tree));
  }
  if (Inside(Canonical(tree), Canonical(dir))) {
    return Error(
        fmt::format("the tree {} lies inside the folder {}: it would publish itself", tree, dir));
  }

  // The catalog exactly as the card's scan sees the folder, then each entry's bytes.
  file::Catalog catalog;
  if (Error err = file::GetLocalCatalog(dir == "/" ? "" : dir, "", 0, catalog)) return err;
  std::vector<Source> sources;
  NameCheck names(dir == "/" ? "" : dir, report.warnings);
  for (const file::File& entry : catalog) {
    if (Error err = SourceOf(entry, dir == "/" ? "" : dir, names, sources.emplace_back())) {
      return err;
    }
    report.bytes += static_cast<uint64_t>(sources.back().st.size);
  }
  const std::string arch_path = tree + "/api/arch";
  std::vector<std::string> arches;
  if (Error err = ReadArchList(arch_path, arches)) return err;

  // The downloads first, then the catalog that names them, then the list that names the
  // catalog: a client following the documents never meets a missing file.
  const std::string downloads = fmt::format("{}/api/files/download/{}", tree, arch);
  const std::string catalogs = tree + "/api/files/catalog";
  if (Error err = MakeDirs(downloads)) return err;
  if (Error err = MakeDirs(catalogs)) return err;
  // Each entry as placed: the length and digest of the bytes in the tree.
  std::set<std::string> ids;
  file::Catalog published;
  for (size_t i = 0; i < sources.size(); ++i) {
    file::File entry = catalog[i];
    ids.insert(entry.id);
    Content content;
    if (Error err = PlaceFile(sources[i].path, sources[i].st, sources[i].copy,
                              downloads + "/" + entry.id, report, content)) {
      return err;
    }
    entry.size = content.size;
    entry.sha256 = content.sha256;
    published.Append(entry);
  }
  report.files = published.size();
  if (Error err = WriteDocument(fmt::format("{}/{}", catalogs, arch), CatalogJson(published)))
    return err;
  bool listed = false;
  for (const std::string& known : arches) listed = listed || known == arch;
  if (!listed) {
    arches.emplace_back(arch);
    if (Error err = WriteDocument(arch_path, StringListJson(arches))) return err;
  }
  return RemoveOthers(downloads, ids, report.removed);
}

Error ParseReleaseFile(std::string_view text, ReleaseFile& out) {
  const size_t equals = text.find('=');
  const size_t slash = text.substr(0, equals).find('/');
  if (equals == std::string_view::npos || slash == std::string_view::npos) {
    return Error(fmt::format("{} is not OS/ARCH=EXECUTABLE", Quote(text)));
  }
  ReleaseFile file{std::string(text.substr(0, slash)),
                   std::string(text.substr(slash + 1, equals - slash - 1)),
                   std::string(text.substr(equals + 1))};
  if (Error err = CheckSegment("operating-system name", file.os)) return err;
  if (Error err = CheckSegment("processor-architecture name", file.arch)) return err;
  if (file.executable.empty()) return Error(fmt::format("{} names no executable", Quote(text)));
  out = std::move(file);
  return {};
}

Error PublishRelease(std::string_view label, const std::string& tree_in,
                     const std::vector<ReleaseFile>& files) {
  if (label.empty() || !text::IsUtf8(label))
    return Error("the release label must be non-empty UTF-8 text");
  if (files.empty()) return Error("a release needs at least one OS/ARCH=EXECUTABLE");
  const std::string tree = StripTrailingSlashes(tree_in);
  if (tree.empty()) return Error("the tree must be named");
  if (platform::FileStatus tree_st; platform::Stat(tree, tree_st).ok() && !tree_st.is_directory) {
    return Error(fmt::format("the tree {} is not a directory", tree));
  }
  std::set<std::string> identities;
  std::vector<PathStatus> stats;
  for (const ReleaseFile& file : files) {
    if (Error err = CheckSegment("operating-system name", file.os)) return err;
    if (Error err = CheckSegment("processor-architecture name", file.arch)) return err;
    if (!identities.insert(file.os + "/" + file.arch).second) {
      return Error(fmt::format("{}/{} is given twice", file.os, file.arch));
    }
    PathStatus st;
    if (Error err = platform::StatPath(file.executable, true, st)) return err;
    if (st.type != PathStatus::Type::kRegular)
      return Error(fmt::format("{}: not a regular file", file.executable));
    stats.push_back(st);
  }

  // The executables first: the label is published only when its downloads are there.
  std::vector<Build> builds;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string dir = fmt::format("{}/download/bin/{}", tree, files[i].os);
    if (Error err = MakeDirs(dir)) return err;
    FilesReport ignored;
    Build& build = builds.emplace_back();
    build.identity = files[i].os + "/" + files[i].arch;
    if (Error err = PlaceFile(files[i].executable, stats[i], true, dir + "/" + files[i].arch,
                              ignored, build.content))
      return err;
  }
  if (Error err = MakeDirs(tree + "/api/version")) return err;
  return WriteDocument(tree + "/api/version/client", VersionJson(label, builds));
}

}  // namespace korval::publish
