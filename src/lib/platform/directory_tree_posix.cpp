// The directory tree on POSIX systems: every operation starts from a descriptor of the
// root and goes down one level at a time, each opened with O_NOFOLLOW | O_DIRECTORY (in
// one openat2 call with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it),
// then acts on the last name relative to its directory without following it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/directory_tree.h"
#include "platform/posix_files.h"

namespace korval::platform {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A path below the root, taken apart into its levels, and how the user spells each.
class Place {
 public:
  Place(std::string_view root, std::string_view relative) : root_(root), relative_(relative) {
    while (root_.size() > 1 && root_.back() == '/') root_.remove_suffix(1);
    size_t start = 0;
    while (start <= relative.size()) {
      const size_t slash = relative.find('/', start);
      const size_t end = slash == std::string_view::npos ? relative.size() : slash;
      segments_.push_back(relative.substr(start, end - start));
      start = end + 1;
    }
    whole_ = Shown(segments_.size());
  }

  // "", "." or "..": a path that could leave its own level is never walked.
  bool Plain() const {
    return std::none_of(segments_.begin(), segments_.end(), [](std::string_view segment) {
      return segment.empty() || segment == "." || segment == "..";
    });
  }
  const std::vector<std::string_view>& segments() const { return segments_; }
  std::string last() const { return std::string(segments_.back()); }
  // The path as the user spells it, down to level `count`.
  std::string Shown(size_t count) const {
    std::string shown(root_);
    for (size_t i = 0; i < count; ++i) shown.append("/").append(segments_[i]);
    return shown;
  }
  const std::string& whole() const { return whole_; }
  std::string_view parent_relative() const {
    const size_t slash = relative_.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : relative_.substr(0, slash);
  }

 private:
  std::string_view root_;
  std::string_view relative_;
  std::vector<std::string_view> segments_;
  std::string whole_;
};

// Why the entry `name` of `dir` (spelled `shown`) could not be opened as a directory:
// something else stands there (Blocked), or the system's own error. A plain file there
// reads as the system's "not a directory", named as the operation names its failures:
// `operation` and `failed` (the whole path, or the level for mkdir).
Error NotADirectory(int dir, const std::string& name, const std::string& shown, int err,
                    std::string_view operation, const std::string& failed) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    if (S_ISLNK(st.st_mode)) return Error::Blocked(shown + " is a link, not a directory");
    if (!S_ISREG(st.st_mode)) return Error::Blocked(shown + " is not a directory");
    return Error::Blocked(OsError(operation, failed, ENOTDIR).text());
  }
  return OsError(operation, failed, err);
}

// Opens the level `segment` of `dir` (spelled `shown`); with `mode`, a missing one is
// created first. Failures read "OPERATION FAILED: reason", as NotADirectory's.
Error OpenLevel(int dir, const std::string& segment, const std::string& shown, const unsigned* mode,
                std::string_view operation, const std::string& failed, Fd& out) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    out = Fd(openat(dir, segment.c_str(), kDirectoryFlags));
    if (out.valid()) return Error();
    const int err = errno;
    if (err != ENOENT || mode == nullptr) {
      return NotADirectory(dir, segment, shown, err, operation, failed);
    }
    // Another process may make it meanwhile: then it is opened on the second round.
    if (mkdirat(dir, segment.c_str(), static_cast<mode_t>(*mode)) != 0 && errno != EEXIST) {
      return OsError("mkdir", shown, errno);
    }
  }
  return NotADirectory(dir, segment, shown, ENOTDIR, operation, failed);
}

// The levels in one call, where the kernel resolves them and refuses any link on the way.
Fd OpenBeneath(int root, std::string_view relative) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path(relative);
  return Fd(static_cast<int>(syscall(SYS_openat2, root, path.c_str(), &how, sizeof how)));
}

// Opens the root and then the directory that holds the place's last name; with `mode`,
// missing levels are created.
Error OpenParent(const std::string& resolved_root, std::string_view operation, const Place& place,
                 const unsigned* mode, Fd& out) {
  Fd dir(open(resolved_root.c_str(), kDirectoryFlags & ~O_NOFOLLOW));
  if (!dir.valid()) return OsError(operation, place.Shown(0), errno);
  const std::vector<std::string_view>& segments = place.segments();
  if (segments.size() > 1) {
    if (Fd quick = OpenBeneath(dir.get(), place.parent_relative()); quick.valid()) {
      out = std::move(quick);
      return Error();
    }
    // The slow way finds the level at fault, or makes the missing ones.
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
      const std::string shown = place.Shown(i + 1);
      // mkdir names the level it could not make; the others name the whole path.
      const std::string& failed = mode != nullptr ? shown : place.whole();
      Fd next;
      if (Error err = OpenLevel(dir.get(), std::string(segments[i]), shown, mode, operation, failed,
                                next)) {
        return err;
      }
      dir = std::move(next);
    }
  }
  out = std::move(dir);
  return Error();
}

// The directory that holds `path`'s last name, opened, and that name; with `mode`, missing
// levels on the way are created. `operation` names the step in the texts.
Error Locate(const DirectoryTree& tree, std::string_view operation, const std::string& path,
             const unsigned* mode, Fd& dir, std::string& name) {
  std::string_view relative;
  if (!tree.Below(path, relative) || relative.empty()) {
    return Error(std::string(operation) + " " + path + ": not below " + tree.root());
  }
  const Place place(tree.root(), relative);
  if (!place.Plain()) {
    return Error(std::string(operation) + " " + path + ": not a plain path below " + tree.root());
  }
  if (Error err = OpenParent(tree.resolved(), operation, place, mode, dir)) return err;
  name = place.last();
  return Error();
}

// What stands at the place's last name, not followed; errno when nothing can be told.
int StatLast(int dir, const std::string& name, struct stat& st) {
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

Error NotARegularFile(const struct stat& st, const std::string& shown) {
  return platform::NotARegularFile(StatusOf(st), shown);
}

int OpenFlags(OutputFile::Mode mode) {
  using Mode = OutputFile::Mode;
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  switch (mode) {
    case Mode::kCreate: flags |= O_CREAT; break;
    case Mode::kAppend: flags |= O_APPEND; break;
    case Mode::kTruncate: flags |= O_TRUNC; break;
    case Mode::kReplace: flags |= O_CREAT | O_TRUNC; break;
    case Mode::kCreateNew: flags |= O_CREAT | O_EXCL; break;
  }
  return flags;
}

// Before a write: anything but a regular file is refused unopened (a FIFO would block, a
// device would take the bytes); a file with other names gets one of its own under this
// name, or is refused where its content must be kept.
Error PrepareToWrite(int dir, const std::string& name, const std::string& shown,
                     OutputFile::Mode& mode) {
  struct stat st {};
  if (const int err = StatLast(dir, name, st)) {
    return err == ENOENT ? Error() : OsError("open", shown, err);
  }
  if (mode == OutputFile::Mode::kCreateNew) return Error();  // O_EXCL refuses it
  if (!S_ISREG(st.st_mode)) return NotARegularFile(st, shown);
  if (st.st_nlink <= 1) return Error();
  if (mode == OutputFile::Mode::kAppend) {
    return Error::Blocked(shown + " has other names (hard links); left as it is");
  }
  if (unlinkat(dir, name.c_str(), 0) != 0) return OsError("remove", shown, errno);
  mode = OutputFile::Mode::kReplace;
  return Error();
}

// Whether the directory `dir` lists an entry named exactly `name`.
bool Lists(int dir, const std::string& name) {
  const int copy = dup(dir);
  if (copy < 0) return true;  // unknown: taken as listed, so nothing is replaced
  DIR* stream = fdopendir(copy);
  if (stream == nullptr) {
    close(copy);
    return true;
  }
  bool found = false;
  while (const dirent* item = readdir(stream)) found = found || name == item->d_name;
  closedir(stream);
  return found;
}

// Whether the `target` a rename found under its new name is the file being renamed, on a
// card that folds letter case: the same file, or (where a FUSE driver numbers the two
// spellings differently) a name of the same directory that the listing does not hold,
// which only the system's folding onto an existing name can have found.
bool FoldedOntoItself(int from_dir, int to_dir, const std::string& to_name,
                      const struct stat& source, const struct stat& target) {
  if (source.st_dev == target.st_dev && source.st_ino == target.st_ino) return true;
  struct stat from_level {
  }, to_level{};
  if (fstat(from_dir, &from_level) != 0 || fstat(to_dir, &to_level) != 0) return false;
  const bool same_directory =
      from_level.st_dev == to_level.st_dev && from_level.st_ino == to_level.st_ino;
  return same_directory && !Lists(to_dir, to_name);
}

bool IsRoot(const DirectoryTree& tree, std::string_view path) {
  std::string_view relative;
  return tree.Below(path, relative) && relative.empty();
}

}  // namespace

Error DirectoryTree::Open(std::string root, DirectoryTree& out) {
  char resolved[PATH_MAX];
  if (realpath(root.c_str(), resolved) == nullptr) return OsError("open", root, errno);
  struct stat st {};
  if (stat(resolved, &st) != 0) return OsError("stat", root, errno);
  if (!S_ISDIR(st.st_mode)) return OsError("open", root, ENOTDIR);
  out.root_ = std::move(root);
  out.resolved_ = resolved;
  return Error();
}

Error DirectoryTree::Stat(const std::string& path, FileStatus& out) const {
  if (root_.empty()) return platform::Stat(path, out);
  if (IsRoot(*this, path)) return platform::Stat(resolved_, out);
  Fd dir;
  std::string name;
  if (Error err = Locate(*this, "stat", path, nullptr, dir, name)) return err;
  struct stat st {};
  if (const int err = StatLast(dir.get(), name, st)) return OsError("stat", path, err);
  out = StatusOf(st);
  return Error();
}

Error DirectoryTree::MakeDirectories(const std::string& path, unsigned mode) const {
  if (root_.empty()) return platform::MakeDirectories(path, mode);
  if (IsRoot(*this, path)) {  // never created: it exists, or the card has gone
    FileStatus root;
    if (Error err = platform::Stat(resolved_, root)) return OsError("mkdir", path, ENOENT);
    return root.is_directory ? Error() : OsError("mkdir", path, ENOTDIR);
  }
  Fd dir, last;
  std::string name;
  if (Error err = Locate(*this, "mkdir", path, &mode, dir, name)) return err;
  return OpenLevel(dir.get(), name, path, &mode, "mkdir", path, last);
}

Error DirectoryTree::OpenFile(const std::string& path, OutputFile::Mode mode,
                              OutputFile& file) const {
  if (root_.empty()) return file.Open(path, mode);
  file.Close();
  Fd dir;
  std::string name;
  if (Error err = Locate(*this, "open", path, nullptr, dir, name)) return err;
  if (Error err = PrepareToWrite(dir.get(), name, path, mode)) return err;
  Fd opened(openat(dir.get(), name.c_str(), OpenFlags(mode), 0644));
  if (!opened.valid()) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP || err == ENXIO) {  // a link or a FIFO put there meanwhile
      if (StatLast(dir.get(), name, st) == 0) return NotARegularFile(st, path);
    }
    return OsError("open", path, err);
  }
  struct stat st {};
  if (fstat(opened.get(), &st) != 0) return OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return NotARegularFile(st, path);
  // Regular files ignore O_NONBLOCK, but the writes are plain blocking ones from here on.
  fcntl(opened.get(), F_SETFL, fcntl(opened.get(), F_GETFL) & ~O_NONBLOCK);
  file.handle_ = opened.Release();
  file.path_ = path;
  return Error();
}

Error DirectoryTree::ReadSmallFile(const std::string& path, size_t limit, std::string& out) const {
  if (root_.empty()) return platform::ReadSmallFile(path, limit, out);
  out.clear();
  Fd dir;
  std::string name;
  if (Error err = Locate(*this, "open", path, nullptr, dir, name)) return err;
  return ReadSmallFileAt(dir.get(), name.c_str(), path, limit, out);
}

Error DirectoryTree::ReadFile(const std::string& path, bool from_device,
                              const ReadSink& take) const {
  if (root_.empty()) return ReadFileThrough(path, from_device, take);
  Fd dir;
  std::string name;
  if (Error err = Locate(*this, "open", path, nullptr, dir, name)) return err;
  return ReadFileAt(dir.get(), name.c_str(), path, from_device, take);
}

Error DirectoryTree::RemoveFile(const std::string& path) const {
  if (root_.empty()) return platform::RemoveFile(path);
  Fd dir;
  std::string name;
  if (Error err = Locate(*this, "remove", path, nullptr, dir, name)) return err;
  struct stat st {};
  if (const int err = StatLast(dir.get(), name, st)) return OsError("remove", path, err);
  if (!S_ISREG(st.st_mode)) return NotARegularFile(st, path);
  if (unlinkat(dir.get(), name.c_str(), 0) != 0) return OsError("remove", path, errno);
  return Error();
}

Error DirectoryTree::RemoveName(const std::string& path) const {
  if (root_.empty()) return platform::RemoveFile(path);
  Fd dir;
  std::string name;
  if (Error err = Locate(*this, "remove", path, nullptr, dir, name)) return err;
  if (unlinkat(dir.get(), name.c_str(), 0) != 0) return OsError("remove", path, errno);
  return Error();
}

Error DirectoryTree::Rename(const std::string& from, const std::string& to) const {
  if (root_.empty()) return platform::RenameReplace(from, to);
  Fd from_dir, to_dir;
  std::string from_name, to_name;
  if (Error err = Locate(*this, "rename", from, nullptr, from_dir, from_name)) return err;
  if (Error err = Locate(*this, "rename", to, nullptr, to_dir, to_name)) return err;
  struct stat source {
  }, target{};
  if (const int err = StatLast(from_dir.get(), from_name, source)) {
    return OsError2("rename", from, to, err);
  }
  if (S_ISLNK(source.st_mode)) return Error::Blocked(from + " is a link; left as it is");
  if (StatLast(to_dir.get(), to_name, target) == 0) {
    if (!FoldedOntoItself(from_dir.get(), to_dir.get(), to_name, source, target)) {
      return OsError2("rename", from, to, EEXIST);
    }
  } else if (renameat2(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(),
                       RENAME_NOREPLACE) == 0) {
    return Error();
  } else if (errno != EINVAL && errno != ENOSYS) {
    return OsError2("rename", from, to, errno);
  }
  // Checked above; file systems without RENAME_NOREPLACE, and case-only renames.
  if (renameat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str()) != 0) {
    return OsError2("rename", from, to, errno);
  }
  return Error();
}

Error DirectoryTree::SetFileTimes(const std::string& path, int64_t unix_seconds) const {
  if (root_.empty()) return platform::SetFileTimes(path, unix_seconds);
  Fd dir;
  std::string name;
  if (Error err = Locate(*this, "chtimes", path, nullptr, dir, name)) return err;
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unix_seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(dir.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return OsError("chtimes", path, errno);
  }
  return Error();
}

}  // namespace korval::platform
