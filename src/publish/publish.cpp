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
#include "signature/private_key.h"
#include "signature/signature_file.h"

namespace korval::publish {

namespace {

using platform::PathStatus;

constexpr unsigned kDirMode = 0755;
// api/arch lists a few names; a file larger than this is not one the publisher wrote.
constexpr size_t kLargestArchList = 16 << 20;
// A document's signature is at its path with this appended.
constexpr std::string_view kSignatureSuffix = ".sig";
// The documents' paths on the server, which are also their places below the tree.
constexpr std::string_view kArchListPath = "/api/arch";
constexpr std::string_view kCatalogsPath = "/api/files/catalog";
constexpr std::string_view kVersionPath = "/api/version/client";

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
Error WriteReplacing(const std::string& path, std::string_view text) {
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

// Writes the documents of one command below its tree, each followed, when signing, by
// its signature beside it; unsigned, each removes a signature left beside the document,
// which no longer matches it.
//
// The document goes first because a client holding keys asks for the signature before
// the document: between the two renames it can only meet an old signature with a new
// document, which it refuses (and only when its two requests straddle that moment);
// never a new signature with an old document, and never a document it accepts that the
// signature beside it does not cover. Its next run finds the two matching again.
class DocumentWriter {
 public:
  // Reads the signing key, if any: the one step that must succeed before anything is
  // written. The key's bytes are never part of the error.
  Error Open(const std::string& tree, const Signing& signing) {
    tree_ = tree;
    signing_ = signing;
    if (!signs()) return {};
    return signature::PrivateKey::Load(signing.key_file, key_);
  }

  bool signs() const { return !signing_.key_file.empty(); }

  // `path` is the document's place on the server, which is its place below the tree.
  // Nothing is written when signing fails.
  Error Write(std::string_view path, std::string_view text) const {
    std::string signature_text;
    if (signs()) {
      if (Error err = SignatureText(path, text, signature_text)) return err;
    }
    const std::string file = tree_ + std::string(path);
    if (Error err = WriteReplacing(file, text)) return err;
    const std::string signature_file = file + std::string(kSignatureSuffix);
    if (signs()) return WriteReplacing(signature_file, signature_text);
    if (Error err = platform::RemoveFile(signature_file); err && !err.IsNotFound()) return err;
    return {};
  }

 private:
  Error SignatureText(std::string_view path, std::string_view document, std::string& out) const {
    signature::SignatureFile file;
    file.path = path;
    file.signed_at = signing_.signed_at;
    file.expires_at = signing_.expires_at;
    signature::SignedMessage message(file);
    message.Update(document.data(), document.size());
    digest::Sha256Digest message_digest{};
    if (Error err = message.Finish(message_digest)) return err;
    if (Error err = key_.Sign(message_digest, file.signature)) return err;
    out = signature::ComposeSignatureFile(file);
    return {};
  }

  std::string tree_;
  Signing signing_;
  signature::PrivateKey key_;
};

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

// The signing key must not be served: refused when it lies inside the tree.
Error CheckKeyOutsideTree(const Signing& signing, const std::string& tree) {
  if (signing.key_file.empty() || !Inside(Canonical(signing.key_file), Canonical(tree))) return {};
  return Error(
      fmt::format("the signing key {} lies inside the tree {}: the server would hand it out",
                  signing.key_file, tree));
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

// The signing key must never be published: refused when a file of the folder at `root`
// is the key itself, by its own name, a hard link or a link to it.
Error CheckNoSourceIsTheKey(const file::Catalog& catalog, const std::vector<Source>& sources,
                            const std::string& root, const Signing& signing) {
  if (signing.key_file.empty()) return {};
  PathStatus key;
  if (Error err = platform::StatPath(signing.key_file, true, key)) return err;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].st.device != key.device || sources[i].st.file_id != key.file_id) continue;
    const file::File entry = catalog[i];
    return Error(fmt::format("{}/{}{}{}: the signing key cannot be published", root, entry.path,
                             entry.path.empty() ? "" : "/", entry.name));
  }
  return {};
}

Error CheckTree(const std::string& tree) {
  if (platform::FileStatus tree_st; platform::Stat(tree, tree_st).ok() && !tree_st.is_directory) {
    return Error(fmt::format("the tree {} is not a directory", tree));
  }
  return {};
}

// The checks of PublishFiles' input that need no scan.
Error CheckFilesInput(std::string_view arch, const std::string& dir, const std::string& tree,
                      const Signing& signing) {
  if (Error err = CheckSegment("architecture", arch)) return err;
  if (arch.ends_with(kSignatureSuffix)) {
    return Error(fmt::format(
        "invalid architecture {}: a name ending in \"{}\" is the place of a catalog's signature",
        Quote(arch), kSignatureSuffix));
  }
  if (dir.empty() || tree.empty()) return Error("the folder and the tree must be named");
  if (Error err = CheckDirectory(dir, "the folder")) return err;
  if (Error err = CheckTree(tree)) return err;
  if (Inside(Canonical(tree), Canonical(dir))) {
    return Error(
        fmt::format("the tree {} lies inside the folder {}: it would publish itself", tree, dir));
  }
  return CheckKeyOutsideTree(signing, tree);
}

}  // namespace

Error PublishFiles(std::string_view arch, const std::string& dir_in, const std::string& tree_in,
                   FilesReport& report, const Signing& signing) {
  report = {};
  const std::string dir = StripTrailingSlashes(dir_in);
  const std::string tree = StripTrailingSlashes(tree_in);
  if (Error err = CheckFilesInput(arch, dir, tree, signing)) return err;
  DocumentWriter documents;
  if (Error err = documents.Open(tree, signing)) return err;

  // The catalog exactly as the card's scan sees the folder, then each entry's bytes.
  const std::string root = dir == "/" ? "" : dir;
  file::Catalog catalog;
  if (Error err = file::GetLocalCatalog(root, "", 0, catalog)) return err;
  std::vector<Source> sources;
  NameCheck names(root, report.warnings);
  for (const file::File& entry : catalog) {
    if (Error err = SourceOf(entry, root, names, sources.emplace_back())) {
      return err;
    }
    report.bytes += static_cast<uint64_t>(sources.back().st.size);
  }
  if (Error err = CheckNoSourceIsTheKey(catalog, sources, root, signing)) {
    return err;
  }
  std::vector<std::string> arches;
  if (Error err = ReadArchList(tree + std::string(kArchListPath), arches)) return err;

  // The downloads first, then the catalog that names them, then the list that names the
  // catalog: a client following the documents never meets a missing file.
  const std::string downloads = fmt::format("{}/api/files/download/{}", tree, arch);
  if (Error err = MakeDirs(downloads)) return err;
  if (Error err = MakeDirs(tree + std::string(kCatalogsPath))) return err;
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
  if (Error err =
          documents.Write(fmt::format("{}/{}", kCatalogsPath, arch), CatalogJson(published)))
    return err;
  // Unsigned, a list that names `arch` already stays as it is, with its signature if it
  // has one; signed, it is signed anew.
  const bool listed = std::find(arches.begin(), arches.end(), arch) != arches.end();
  if (!listed) arches.emplace_back(arch);
  if (!listed || documents.signs()) {
    if (Error err = documents.Write(kArchListPath, StringListJson(arches))) return err;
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
                     const std::vector<ReleaseFile>& files, const Signing& signing) {
  if (label.empty() || !text::IsUtf8(label))
    return Error("the release label must be non-empty UTF-8 text");
  if (files.empty()) return Error("a release needs at least one OS/ARCH=EXECUTABLE");
  const std::string tree = StripTrailingSlashes(tree_in);
  if (tree.empty()) return Error("the tree must be named");
  if (Error err = CheckTree(tree)) return err;
  if (Error err = CheckKeyOutsideTree(signing, tree)) return err;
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
  DocumentWriter documents;
  if (Error err = documents.Open(tree, signing)) return err;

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
  return documents.Write(kVersionPath, VersionJson(label, builds));
}

}  // namespace korval::publish
