// The directory tree on Windows: every level below the root is opened by itself, a reparse
// point (a junction, a symbolic link, any other) not followed, checked to be a plain
// directory and held open, not shared for deletion, so that no level can be renamed away
// or replaced by a link until the operation is done. The operation then names the full
// path, its last element again opened without following a reparse point.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/directory_tree.h"
#include "platform/win32_files.h"
#include "platform/win32_text.h"

namespace korval::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A level is opened with listing access, without which its sharing would not count.
constexpr DWORD kLevelAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
constexpr DWORD kLevelShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kNoFollow = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// A path below the root, taken apart into its levels: how the user spells each, and the
// system path to it from the resolved root.
class Place {
 public:
  Place(std::string_view path, std::string_view relative, std::string_view resolved)
      : path_(path), resolved_(resolved) {
    size_t start = 0;
    for (;;) {
      size_t end = start;
      while (end < relative.size() && !IsPathSeparator(relative[end], true)) ++end;
      segments_.push_back(relative.substr(start, end - start));
      if (end == relative.size()) break;
      start = end + 1;
    }
  }

  // "", "." or "..": a path that could leave its own level is never walked.
  bool Plain() const {
    for (const std::string_view segment : segments_) {
      if (segment.empty() || segment == "." || segment == "..") return false;
    }
    return true;
  }
  size_t size() const { return segments_.size(); }
  // The path down to level `count` (1 for the first below the root), as the user spells it.
  std::string Shown(size_t count) const {
    const std::string_view last = segments_[count - 1];
    return std::string(
        path_.substr(0, static_cast<size_t>(last.data() - path_.data()) + last.size()));
  }
  std::wstring System(size_t count) const {
    std::string system(resolved_);
    for (size_t i = 0; i < count; ++i) {
      if (!system.empty() && !IsPathSeparator(system.back(), true)) system += '\\';
      system += segments_[i];
    }
    return Wide(system);
  }

 private:
  std::string_view path_;
  std::string_view resolved_;
  std::vector<std::string_view> segments_;
};

// An operation's place: the levels on the way, held until the operation is done, and the
// system path of its last element.
struct Target {
  std::vector<Handle> levels;
  std::wstring system;
};

enum class Levels { kAboveLast, kAll };

Error LinkNotDirectory(const std::string& shown) {
  return Error::Blocked(shown + " is a link, not a directory");
}
Error NotDirectory(const std::string& shown) {
  return Error::Blocked(shown + " is not a directory");
}

// The attributes of what `system` names, not followed: a host link on Wine's drives shows
// as a reparse point only by its name, never through a handle.
DWORD AttributesByName(const std::wstring& system) {
  const DWORD attributes = GetFileAttributesW(system.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
}

// A system error, where a name the file system refuses is the trouble of that one path.
Error SystemError(std::string_view operation, const std::string& shown, DWORD code) {
  Error err = WinError(operation, shown, code);
  if (code == ERROR_INVALID_NAME || code == ERROR_BAD_PATHNAME ||
      code == ERROR_FILENAME_EXCED_RANGE) {
    return Error::Blocked(err.text());
  }
  return err;
}

// Why the level at `system` did not open: something else stands there, or the system's
// own error.
Error LevelError(const std::wstring& system, const std::string& shown, DWORD code) {
  if (const DWORD attributes = GetFileAttributesW(system.c_str());
      attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return LinkNotDirectory(shown);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return NotDirectory(shown);
  }
  return SystemError("open", shown, code);
}

Error CheckLevel(HANDLE level, const std::wstring& system, const std::string& shown) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(level) != FILE_TYPE_DISK) return NotDirectory(shown);
  if (!GetFileInformationByHandle(level, &info)) return WinError("stat", shown, GetLastError());
  const DWORD attributes = info.dwFileAttributes | AttributesByName(system);
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return LinkNotDirectory(shown);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return NotDirectory(shown);
  return Error();
}

// Opens the level at `system` and checks it; with `create`, a missing one is made first.
Error OpenLevel(const std::wstring& system, const std::string& shown, bool create, Handle& out) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    out = Handle(CreateFileW(system.c_str(), kLevelAccess, kLevelShare, nullptr, OPEN_EXISTING,
                             kNoFollow, nullptr));
    if (out.valid()) return CheckLevel(out.get(), system, shown);
    const DWORD code = GetLastError();
    if (!IsNotFoundCode(code) || !create) return LevelError(system, shown, code);
    // Another process may make it meanwhile: then it opens on the second round.
    if (!CreateDirectoryW(system.c_str(), nullptr)) {
      const DWORD made = GetLastError();
      if (made != ERROR_ALREADY_EXISTS) return SystemError("mkdir", shown, made);
    }
  }
  // Made, or found made, and still not to be opened: a link that leads nowhere.
  return NotDirectory(shown);
}

// Where an operation acts: its name for the texts, the path as given, the tree's root as
// given and as resolved, and the part of the path below the root (null when it is not
// below it).
struct Request {
  std::string_view operation;
  const std::string& path;
  const std::string& root;
  const std::string& resolved;
  const std::string_view* relative;
};

// Checks the request's path and opens its levels (above its last element, or all of
// them), making the missing ones with `create`.
Error Locate(const Request& request, Levels levels, bool create, Target& target) {
  const std::string head = std::string(request.operation) + " " + request.path + ": ";
  if (request.relative == nullptr) return Error(head + "not below " + request.root);
  const Place place(request.path, *request.relative, request.resolved);
  if (!place.Plain()) return Error(head + "not a plain path below " + request.root);
  const size_t count = levels == Levels::kAll ? place.size() : place.size() - 1;
  for (size_t i = 1; i <= count; ++i) {
    Handle level;
    if (Error err = OpenLevel(place.System(i), place.Shown(i), create, level)) return err;
    target.levels.push_back(std::move(level));
  }
  target.system = place.System(place.size());
  return Error();
}

// What stands at `system` itself, a reparse point not followed.
Handle OpenLast(const std::wstring& system, DWORD access) {
  return Handle(
      CreateFileW(system.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, kNoFollow, nullptr));
}

// The status of the open `file` at `system`, a link never followed.
Error LastStatus(HANDLE file, const std::wstring& system, const std::string& path,
                 FileStatus& out) {
  if (Error err = StatusOf(file, false, path, out)) return err;
  if (out.kind != FileStatus::Kind::kOther &&
      (AttributesByName(system) & FILE_ATTRIBUTE_REPARSE_POINT)) {
    out.kind = FileStatus::Kind::kLink;
    out.is_directory = false;
  }
  return Error();
}

// Why the file at `system` did not open for writing.
Error OpenFailure(const std::wstring& system, const std::string& path, DWORD code) {
  if (const DWORD attributes = GetFileAttributesW(system.c_str());
      attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return Error::Blocked(path + " is a link, not a regular file");
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Error::Blocked(path + " is a directory");
  }
  return SystemError("open", path, code);
}

// Opens the file at `system` for writing as OutputFile::Open does in `mode`: first without
// truncating, so that nothing but a regular file of this one name is ever changed, and
// then truncated where the mode says so.
Error OpenForWriting(const std::wstring& system, const std::string& path, OutputFile::Mode mode,
                     Handle& out) {
  using Mode = OutputFile::Mode;
  const DWORD disposition = mode == Mode::kCreateNew                           ? CREATE_NEW
                            : mode == Mode::kAppend || mode == Mode::kTruncate ? OPEN_EXISTING
                                                                               : OPEN_ALWAYS;
  Handle file(CreateFileW(system.c_str(), GENERIC_WRITE, kOutputShare, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return OpenFailure(system, path, GetLastError());
  FileStatus status;
  if (Error err = LastStatus(file.get(), system, path, status)) return err;
  if (Error err = NotARegularFile(status, path)) return err;
  if (status.links > 1) {
    if (mode == Mode::kAppend) {
      return Error::Blocked(path + " has other names (hard links); left as it is");
    }
    // This name gets a file of its own; the other names keep theirs.
    file.Reset();
    if (!DeleteFileW(system.c_str())) return WinError("remove", path, GetLastError());
    return OpenForWriting(system, path, Mode::kCreateNew, out);
  }
  if ((mode == Mode::kTruncate || mode == Mode::kReplace) && !SetEndOfFile(file.get())) {
    return WinError("truncate", path, GetLastError());
  }
  out = std::move(file);
  return Error();
}

// Removes the open `file` (opened with DELETE access). The read-only attribute is the
// file's own permission, which removal ignores as on Linux; when the file stays anyway it
// keeps the attribute.
Error RemoveOpen(HANDLE file, const std::string& path) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  if (SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose)) {
    return Error();
  }
  DWORD code = GetLastError();
  FILE_BASIC_INFO original{};
  if (code != ERROR_ACCESS_DENIED ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &original, sizeof original) ||
      (original.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return WinError("remove", path, code);
  }
  // Times of zero leave the file's times as they are.
  FILE_BASIC_INFO attributes{};
  attributes.FileAttributes =
      original.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (attributes.FileAttributes == 0) attributes.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (SetFileInformationByHandle(file, FileBasicInfo, &attributes, sizeof attributes)) {
    if (SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose)) {
      return Error();
    }
    code = GetLastError();
    attributes.FileAttributes = original.FileAttributes;
    SetFileInformationByHandle(file, FileBasicInfo, &attributes, sizeof attributes);
  }
  return WinError("remove", path, code);
}

// Whether `a` and `b` name one file (a card that folds letter case, spelt two ways).
bool SameFile(const std::wstring& a, const std::wstring& b) {
  const Handle first = OpenLast(a, FILE_READ_ATTRIBUTES);
  const Handle second = OpenLast(b, FILE_READ_ATTRIBUTES);
  FileStatus one;
  FileStatus other;
  return first.valid() && second.valid() && StatusOf(first.get(), false, "", one).ok() &&
         StatusOf(second.get(), false, "", other).ok() && one.SameFile(other);
}

// The root's final path, its links resolved, in the plain form ("E:\\cards", not
// "\\\\?\\E:\\cards") that the system reads as the rest of the program's paths; `fallback`
// where the system cannot tell (a volume without a drive letter).
std::string FinalPath(HANDLE root, const std::string& fallback) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(root, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return fallback;
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length);  // too small: `length` is the size it needs
  }
  const std::wstring_view device = L"\\\\?\\";
  const std::wstring_view share = L"\\\\?\\UNC\\";
  if (buffer.starts_with(share)) return Utf8(L"\\\\" + buffer.substr(share.size()));
  if (buffer.starts_with(device) && buffer.size() > device.size() + 1 &&
      buffer[device.size() + 1] == L':') {
    return Utf8(buffer.substr(device.size()));
  }
  return Utf8(buffer);
}

// Locates the request's place, its levels above the last element held, and acts on the
// last element's system path.
template <typename Act>
Error AtLast(const Request& request, Act act) {
  Target target;
  if (Error err = Locate(request, Levels::kAboveLast, false, target)) return err;
  return act(target.system);
}

Error StatAt(const std::wstring& system, const std::string& path, FileStatus& out) {
  const Handle file = OpenLast(system, FILE_READ_ATTRIBUTES);
  if (!file.valid()) return WinError("stat", path, GetLastError());
  return LastStatus(file.get(), system, path, out);
}

Error RemoveAt(const std::wstring& system, const std::string& path) {
  const Handle file = OpenLast(system, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (!file.valid()) return WinError("remove", path, GetLastError());
  FileStatus status;
  if (Error err = LastStatus(file.get(), system, path, status)) return err;
  if (Error err = NotARegularFile(status, path)) return err;
  return RemoveOpen(file.get(), path);
}

// Removes what stands at `system` itself (a link, never its target), unless a directory.
Error RemoveNameAt(const std::wstring& system, const std::string& path) {
  const Handle file = OpenLast(system, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (!file.valid()) return WinError("remove", path, GetLastError());
  FileStatus status;
  if (Error err = LastStatus(file.get(), system, path, status)) return err;
  if (status.kind == FileStatus::Kind::kDirectory) return Error::Blocked(path + " is a directory");
  return RemoveOpen(file.get(), path);
}

// Never over an existing file, except the file itself under another spelling on a card
// that folds letter case.
Error RenameAt(const std::wstring& from_system, const std::wstring& to_system,
               const std::string& from, const std::string& to) {
  {
    const Handle file = OpenLast(from_system, FILE_READ_ATTRIBUTES);
    FileStatus status;
    if (!file.valid()) return WinError2("rename", from, to, GetLastError());
    if (Error err = LastStatus(file.get(), from_system, from, status)) return err;
    if (status.kind == FileStatus::Kind::kLink) {
      return Error::Blocked(from + " is a link; left as it is");
    }
  }
  if (MoveFileExW(from_system.c_str(), to_system.c_str(), 0)) return Error();
  const DWORD code = GetLastError();
  if ((code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) &&
      SameFile(from_system, to_system) &&
      MoveFileExW(from_system.c_str(), to_system.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Error();
  }
  return WinError2("rename", from, to, code);
}

// Sets the times of what stands at `system` itself, a link included (never its target).
Error TimesAt(const std::wstring& system, const std::string& path, int64_t unix_seconds) {
  const Handle file = OpenLast(system, FILE_WRITE_ATTRIBUTES);
  if (!file.valid()) return WinError("chtimes", path, GetLastError());
  return SetTimesOf(file.get(), path, unix_seconds);
}

// The root with a separator at its end: "E:" alone would name the drive's current folder.
std::string RootPath(const std::string& resolved) {
  return !resolved.empty() && IsPathSeparator(resolved.back(), true) ? resolved : resolved + "\\";
}

}  // namespace

Error DirectoryTree::Open(std::string root, DirectoryTree& out) {
  // "E:" alone names the drive's current directory; as a card it stands for the drive.
  std::string opened = root;
  if (opened.size() == 2 && WindowsVolumeLength(opened) == 2) opened += '\\';
  Handle dir(CreateFileW(Wide(opened).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return WinError("open", root, GetLastError());
  FileStatus status;
  if (Error err = StatusOf(dir.get(), true, root, status)) return err;
  if (status.kind != FileStatus::Kind::kDirectory) return WinError("open", root, ERROR_DIRECTORY);
  out.resolved_ = FinalPath(dir.get(), opened);
  out.root_ = std::move(root);
  return Error();
}

Error DirectoryTree::Stat(const std::string& path, FileStatus& out) const {
  if (root_.empty()) return platform::Stat(path, out);
  std::string_view relative;
  if (Below(path, relative) && relative.empty()) return platform::Stat(RootPath(resolved_), out);
  return AtLast({"stat", path, root_, resolved_, Below(path, relative) ? &relative : nullptr},
                [&](const std::wstring& system) { return StatAt(system, path, out); });
}

Error DirectoryTree::MakeDirectories(const std::string& path, unsigned mode) const {
  if (root_.empty()) return platform::MakeDirectories(path, mode);
  std::string_view relative;
  if (Below(path, relative) && relative.empty()) {  // never created: it exists, or it has gone
    FileStatus root;
    if (Error err = platform::Stat(RootPath(resolved_), root)) {
      return WinError("mkdir", path, ERROR_PATH_NOT_FOUND);
    }
    return root.is_directory ? Error() : WinError("mkdir", path, ERROR_DIRECTORY);
  }
  Target target;
  return Locate({"mkdir", path, root_, resolved_, Below(path, relative) ? &relative : nullptr},
                Levels::kAll, true, target);
}

Error DirectoryTree::OpenFile(const std::string& path, OutputFile::Mode mode,
                              OutputFile& file) const {
  if (root_.empty()) return file.Open(path, mode);
  file.Close();
  std::string_view relative;
  return AtLast({"open", path, root_, resolved_, Below(path, relative) ? &relative : nullptr},
                [&](const std::wstring& system) {
                  Handle opened;
                  if (Error err = OpenForWriting(system, path, mode, opened)) return err;
                  file.handle_ = Store(std::move(opened));
                  file.path_ = path;
                  return mode == OutputFile::Mode::kAppend ? file.SeekToEnd() : Error();
                });
}

Error DirectoryTree::ReadSmallFile(const std::string& path, size_t limit, std::string& out) const {
  if (root_.empty()) return platform::ReadSmallFile(path, limit, out);
  out.clear();
  std::string_view relative;
  return AtLast(
      {"open", path, root_, resolved_, Below(path, relative) ? &relative : nullptr},
      [&](const std::wstring& system) { return ReadSmallFileAt(system, path, limit, out); });
}

Error DirectoryTree::ReadFile(const std::string& path, bool from_device,
                              const ReadSink& take) const {
  if (root_.empty()) return ReadFileThrough(path, from_device, take);
  std::string_view relative;
  return AtLast(
      {"open", path, root_, resolved_, Below(path, relative) ? &relative : nullptr},
      [&](const std::wstring& system) { return ReadFileAt(system, path, from_device, take); });
}

Error DirectoryTree::RemoveFile(const std::string& path) const {
  if (root_.empty()) return platform::RemoveFile(path);
  std::string_view relative;
  return AtLast({"remove", path, root_, resolved_, Below(path, relative) ? &relative : nullptr},
                [&](const std::wstring& system) { return RemoveAt(system, path); });
}

Error DirectoryTree::RemoveName(const std::string& path) const {
  if (root_.empty()) return platform::RemoveFile(path);
  std::string_view relative;
  return AtLast({"remove", path, root_, resolved_, Below(path, relative) ? &relative : nullptr},
                [&](const std::wstring& system) { return RemoveNameAt(system, path); });
}

Error DirectoryTree::Rename(const std::string& from, const std::string& to) const {
  if (root_.empty()) return platform::RenameReplace(from, to);
  std::string_view from_relative;
  std::string_view to_relative;
  const Request source{"rename", from, root_, resolved_,
                       Below(from, from_relative) ? &from_relative : nullptr};
  const Request target{"rename", to, root_, resolved_,
                       Below(to, to_relative) ? &to_relative : nullptr};
  return AtLast(source, [&](const std::wstring& from_system) {
    return AtLast(target, [&](const std::wstring& to_system) {
      return RenameAt(from_system, to_system, from, to);
    });
  });
}

Error DirectoryTree::SetFileTimes(const std::string& path, int64_t unix_seconds) const {
  if (root_.empty()) return platform::SetFileTimes(path, unix_seconds);
  std::string_view relative;
  return AtLast({"chtimes", path, root_, resolved_, Below(path, relative) ? &relative : nullptr},
                [&](const std::wstring& system) { return TimesAt(system, path, unix_seconds); });
}

}  // namespace korval::platform
