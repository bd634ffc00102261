#include "publish/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "json/json.h"
#include "file/card_names.h"
#include "file/scan.h"

namespace korval::publish {

namespace {

constexpr unsigned kDirMode = 0755;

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
  return Error(fmt::format("invalid {} {}: use letters, digits, \".\", \"-\" and \"_\", not starting with \".\"",
                           what, Quote(text)));
}

bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t more = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, code = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= text.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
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
    if (IsControl(c)) return "a name holding a control character cannot be published: no card can hold it";
  }
  return "";
}

// Why a FAT/exFAT card or Windows cannot hold a name that Linux can; empty when they can.
std::string UnholdableName(std::string_view name) {
  if (file::HasCardRefusedCharacter(name)) {
    return "FAT, exFAT and Windows refuse the characters : * ? \" < > | in a name: clients cannot write it";
  }
  switch (file::WindowsNameProblem(name)) {
    case file::WindowsNameIssue::kTrailingDotOrSpace:
      return "Windows drops a trailing \".\" or \" \" from a name: clients there cannot write it";
    case file::WindowsNameIssue::kDeviceName:
      return "Windows takes the name for a device: clients there cannot write it";
    case file::WindowsNameIssue::kNone:
      break;
  }
  return "";
}

// Checks the names of one catalog entry (each directory of its path, then its name) in
// catalog order: an error for a name no client can write; one warning for each other
// name a card cannot hold, and for each name that differs only in letter case from one
// listed before it in the same directory.
class NameCheck {
 public:
  NameCheck(std::string dir, std::vector<std::string>& warnings) : dir_(std::move(dir)), warnings_(warnings) {}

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
          warnings_.push_back(fmt::format(
              "{} differs only in letter case from {}, listed before it: a FAT, exFAT or Windows card "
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

Error StatPath(const std::string& path, struct stat& st, bool follow) {
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
    return OsError(follow ? "stat" : "lstat", path, errno);
  }
  return {};
}

Error MakeDirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Error(fmt::format("mkdir {}: not a directory", path));
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(path.substr(0, slash))) return err;
  }
  if (mkdir(path.c_str(), kDirMode) != 0 && errno != EEXIST) return OsError("mkdir", path, errno);
  return {};
}

// A temporary name beside `path`, hidden from listings of the tree's users.
std::string TempBeside(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return fmt::format("{}.{}.publish-tmp", dir, name);
}

Error Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    unlink(from.c_str());
    return OsError2("rename", from, to, err);
  }
  return {};
}

// Writes `text` to `path` through a temporary file and a rename.
Error WriteDocument(const std::string& path, std::string_view text) {
  const std::string temp = TempBeside(path);
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return OsError("open", temp, errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      unlink(temp.c_str());
      return OsError("write", temp, err);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return OsError("close", temp, err);
  }
  return Rename(temp, path);
}

Error SetTimes(const std::string& path, const struct stat& like) {
  const struct timespec times[2] = {like.st_atim, like.st_mtim};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return OsError("utimensat", path, errno);
  return {};
}

// Copies the bytes of `from` (whose status is `st`) to `to`, with its permission bits and
// times.
Error CopyFile(const std::string& from, const struct stat& st, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return OsError("open", from, errno);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    close(in);
    return OsError("open", to, err);
  }
  Error result;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = OsError("read", from, errno);
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = OsError("write", to, errno);
        break;
      }
      done += w;
    }
    if (result) break;
  }
  close(in);
  if (close(out) != 0 && !result) result = OsError("close", to, errno);
  if (!result && fchmodat(AT_FDCWD, to.c_str(), st.st_mode & 07777, 0) != 0) result = OsError("chmod", to, errno);
  if (!result) result = SetTimes(to, st);
  if (result) unlink(to.c_str());
  return result;
}

bool SameTimes(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Places the file `source` (already resolved: `st` is the status of its bytes) at
// `target`: nothing when the target already holds it, else a hard link or, when `copy`
// is set or linking fails, a copy; both through a temporary name and a rename.
Error PlaceFile(const std::string& source, const struct stat& st, bool copy, const std::string& target,
                FilesReport& report) {
  struct stat have {};
  if (lstat(target.c_str(), &have) == 0 && S_ISREG(have.st_mode)) {
    const bool same_file = have.st_dev == st.st_dev && have.st_ino == st.st_ino;
    // A copy made before (same size and time to the nanosecond) is kept as it is.
    const bool same_copy = have.st_size == st.st_size && SameTimes(have, st);
    if (same_file || same_copy) {
      ++report.unchanged;
      return {};
    }
  }
  const std::string temp = TempBeside(target);
  unlink(temp.c_str());
  if (!copy && link(source.c_str(), temp.c_str()) == 0) {
    ++report.linked;
  } else {
    if (Error err = CopyFile(source, st, temp)) return err;
    ++report.copied;
  }
  return Rename(temp, target);
}

// Removes every file in `dir` whose name `keep` does not hold; counts them in `removed`.
Error RemoveOthers(const std::string& dir, const std::set<std::string>& keep, size_t& removed) {
  DIR* listing = opendir(dir.c_str());
  if (!listing) return OsError("open", dir, errno);
  std::vector<std::string> stale;
  while (const dirent* ent = readdir(listing)) {
    const std::string name = ent->d_name;
    if (name == "." || name == ".." || keep.count(name)) continue;
    stale.push_back(name);
  }
  closedir(listing);
  for (const std::string& name : stale) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (unlink(path.c_str()) != 0) return OsError("remove", path, errno);
    if (!name.starts_with(".")) ++removed;
  }
  return {};
}

Error CheckDirectory(const std::string& path, std::string_view what) {
  struct stat st {};
  if (Error err = StatPath(path, st, true)) return err;
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} {} is not a directory", what, path));
  return {};
}

// Canonical form of a path whose last parts may not exist yet.
std::string Canonical(const std::string& path) {
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    std::string out = resolved;
    free(resolved);
    return out;
  }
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
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return errno == ENOENT ? Error() : OsError("open", path, errno);
  std::string body;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) body.append(buffer, n);
  const bool failed = ferror(f);
  fclose(f);
  if (failed) return Error(fmt::format("read {}: input/output error", path));
  if (Error err = json::DecodeStringList(body, out)) {
    return Error(fmt::format("{} is not a JSON list of architectures ({}); the tree is left as it is", path,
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

std::string CatalogJson(const file::Catalog& catalog) {
  if (catalog.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t i = 0; i < catalog.size(); ++i) {
    const file::File entry = catalog[i];
    out += '{';
    if (!entry.id.empty()) out += "\"id\":" + JsonString(entry.id) + ',';
    out += "\"path\":" + JsonString(entry.path) + ",\"name\":" + JsonString(entry.name) + ',';
    if (!entry.core.empty()) out += "\"core\":" + JsonString(entry.core) + ',';
    if (!entry.version.empty()) out += "\"version\":" + JsonString(entry.version) + ',';
    out += fmt::format("\"ts\":{}}}", entry.timestamp);
    out += i + 1 < catalog.size() ? ",\n" : "\n";
  }
  out += "]\n";
  return out;
}

std::string VersionJson(std::string_view label) { return "{\"latest\":" + JsonString(label) + "}\n"; }

Error PublishFiles(std::string_view arch, const std::string& dir_in, const std::string& tree_in,
                   FilesReport& report) {
  report = {};
  if (Error err = CheckSegment("architecture", arch)) return err;
  const std::string dir = StripTrailingSlashes(dir_in);
  const std::string tree = StripTrailingSlashes(tree_in);
  if (dir.empty() || tree.empty()) return Error("the folder and the tree must be named");
  if (Error err = CheckDirectory(dir, "the folder")) return err;
  struct stat tree_st {};
  if (stat(tree.c_str(), &tree_st) == 0 && !S_ISDIR(tree_st.st_mode)) {
    return Error(fmt::format("the tree {} is not a directory", tree));
  }
  if (Inside(Canonical(tree), Canonical(dir))) {
    return Error(fmt::format("the tree {} lies inside the folder {}: it would publish itself", tree, dir));
  }

  // The catalog exactly as the card's scan sees the folder, then each entry's bytes.
  file::Catalog catalog;
  if (Error err = file::GetLocalCatalog(dir == "/" ? "" : dir, "", 0, catalog)) return err;
  struct Source {
    std::string path;
    struct stat st;
    bool copy;
  };
  std::vector<Source> sources;
  NameCheck names(dir == "/" ? "" : dir, report.warnings);
  for (const file::File& entry : catalog) {
    const std::string path = entry.CompleteFileName(dir == "/" ? "" : dir);
    if (!IsUtf8(entry.path) || !IsUtf8(entry.name)) {
      return Error(fmt::format("{}: the name is not UTF-8 text, which the catalog cannot carry", path));
    }
    if (Error err = names.Check(entry)) return err;
    Source source{path, {}, false};
    if (Error err = StatPath(path, source.st, false)) return err;
    if (S_ISLNK(source.st.st_mode)) {
      // A link is one entry of the scan; its target's bytes are published, as a copy
      // carrying the link's own time, which the catalog holds.
      const struct timespec link_time = source.st.st_mtim;
      if (stat(path.c_str(), &source.st) != 0 || !S_ISREG(source.st.st_mode)) {
        return Error(fmt::format("{}: a link to anything but a regular file cannot be published", path));
      }
      source.st.st_mtim = link_time;
      source.copy = true;
    } else if (!S_ISREG(source.st.st_mode)) {
      return Error(fmt::format("{}: not a regular file", path));
    }
    report.bytes += static_cast<uint64_t>(source.st.st_size);
    sources.push_back(std::move(source));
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
  std::set<std::string> ids;
  for (size_t i = 0; i < sources.size(); ++i) {
    const file::File entry = catalog[i];
    ids.insert(entry.id);
    if (Error err = PlaceFile(sources[i].path, sources[i].st, sources[i].copy, downloads + "/" + entry.id, report)) {
      return err;
    }
  }
  report.files = catalog.size();
  if (Error err = WriteDocument(fmt::format("{}/{}", catalogs, arch), CatalogJson(catalog))) return err;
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
  ReleaseFile file{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1, equals - slash - 1)),
                   std::string(text.substr(equals + 1))};
  if (Error err = CheckSegment("operating-system name", file.os)) return err;
  if (Error err = CheckSegment("processor-architecture name", file.arch)) return err;
  if (file.executable.empty()) return Error(fmt::format("{} names no executable", Quote(text)));
  out = std::move(file);
  return {};
}

Error PublishRelease(std::string_view label, const std::string& tree_in, const std::vector<ReleaseFile>& files) {
  if (label.empty() || !IsUtf8(label)) return Error("the release label must be non-empty UTF-8 text");
  if (files.empty()) return Error("a release needs at least one OS/ARCH=EXECUTABLE");
  const std::string tree = StripTrailingSlashes(tree_in);
  if (tree.empty()) return Error("the tree must be named");
  struct stat tree_st {};
  if (stat(tree.c_str(), &tree_st) == 0 && !S_ISDIR(tree_st.st_mode)) {
    return Error(fmt::format("the tree {} is not a directory", tree));
  }
  std::set<std::string> identities;
  std::vector<struct stat> stats;
  for (const ReleaseFile& file : files) {
    if (Error err = CheckSegment("operating-system name", file.os)) return err;
    if (Error err = CheckSegment("processor-architecture name", file.arch)) return err;
    if (!identities.insert(file.os + "/" + file.arch).second) {
      return Error(fmt::format("{}/{} is given twice", file.os, file.arch));
    }
    struct stat st {};
    if (Error err = StatPath(file.executable, st, true)) return err;
    if (!S_ISREG(st.st_mode)) return Error(fmt::format("{}: not a regular file", file.executable));
    stats.push_back(st);
  }

  // The executables first: the label is published only when its downloads are there.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string dir = fmt::format("{}/download/bin/{}", tree, files[i].os);
    if (Error err = MakeDirs(dir)) return err;
    FilesReport ignored;
    if (Error err = PlaceFile(files[i].executable, stats[i], true, dir + "/" + files[i].arch, ignored)) return err;
  }
  if (Error err = MakeDirs(tree + "/api/version")) return err;
  return WriteDocument(tree + "/api/version/client", VersionJson(label));
}

}  // namespace korval::publish
