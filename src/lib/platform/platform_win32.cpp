// The platform interface on Windows. Paths and arguments are UTF-8 inside the program and
// UTF-16 at the boundary with the system; every call uses the wide-character API.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "platform/captured_output.h"
#include "platform/command_line.h"
#include "platform/interrupt_notice.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "platform/win32_files.h"
#include "platform/win32_text.h"

namespace korval::platform {

std::wstring Wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

std::wstring FillInserts(std::wstring_view message, std::wstring_view first,
                         std::wstring_view second) {
  std::wstring out;
  for (size_t i = 0; i < message.size(); ++i) {
    const wchar_t c = message[i];
    const wchar_t next = i + 1 < message.size() ? message[i + 1] : L'\0';
    if (c == L'%' && next == L'%') {  // an escaped percent sign
      out += L'%';
      ++i;
      continue;
    }
    if (c != L'%' || next < L'1' || next > L'9') {
      out += c;
      continue;
    }
    // "%N" or "%NN", perhaps with a "!printf-format!" after it.
    size_t end = i + 1;
    unsigned number = 0;
    while (end < message.size() && end < i + 3 && message[end] >= L'0' && message[end] <= L'9') {
      number = number * 10 + static_cast<unsigned>(message[end] - L'0');
      ++end;
    }
    if (end < message.size() && message[end] == L'!') {
      const size_t close = message.find(L'!', end + 1);
      end = close == std::wstring_view::npos ? message.size() : close + 1;
    }
    const std::wstring_view value = number == 1   ? first
                                    : number == 2 ? second
                                                  : std::wstring_view();
    if (!value.empty()) {
      out += value;
    } else {
      // Close up the gap: "file %1 is" -> "file is", "for %1." -> "for.", "%1 is" -> "is",
      // "(%1 left)" -> "(left)".
      const wchar_t after = end < message.size() ? message[end] : L'\0';
      const bool ends_phrase = after == L'\0' || after == L'.' || after == L',' || after == L':' ||
                               after == L';' || after == L'\r' || after == L'\n';
      if (after == L' ' && (out.empty() || out.back() == L' ' || out.back() == L'(')) {
        ++end;
      } else if (ends_phrase && !out.empty() && out.back() == L' ') {
        out.pop_back();
      }
    }
    i = end - 1;
  }
  return out;
}

std::optional<int64_t> LargestFileOn(std::wstring_view file_system) {
  constexpr int64_t kFatLargestFile = 4294967295;  // 4 GiB - 1
  std::wstring name(file_system);
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
  if (name == L"FAT" || name == L"FAT12" || name == L"FAT16" || name == L"FAT32") {
    return kFatLargestFile;
  }
  return std::nullopt;
}

namespace {

// 100-nanosecond intervals between 1601-01-01 (FILETIME) and 1970-01-01 (Unix).
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
constexpr int64_t kFileTimeTicksPerSecond = 10000000LL;

// The system's text for an error code in the style of the Linux reasons: first letter in
// lower case (unless the word is an abbreviation), no final period or line end. The
// message's inserts name the paths of the operation ("%1" the first, "%2" the second) or go;
// a path put in keeps its spelling.
std::string Reason(DWORD code, std::string_view first = {}, std::string_view second = {}) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message;
  if (length > 0 && buffer != nullptr) message.assign(buffer, length);
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  // In the program's style before the inserts go in: a path put in keeps its spelling.
  const std::wstring styled = Wide(text::ReasonStyle(Utf8(message)));
  const std::string reason = Utf8(FillInserts(styled, Wide(first), Wide(second)));
  if (reason.empty()) return "error " + std::to_string(code);
  return reason;
}

bool Exists(const std::wstring& path, DWORD& attributes) {
  attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES;
}

// Windows reports a path that runs through a plain file ("C:\file.txt\sub") as
// path-not-found, the same code as a missing directory. The nearest existing ancestor
// tells the two apart: a plain file there means the path is not missing but blocked.
bool RunsThroughFile(std::string_view path) {
  const size_t volume = WindowsVolumeLength(path);
  size_t end = path.size();
  for (;;) {
    while (end > volume && IsPathSeparator(path[end - 1], true)) --end;
    while (end > volume && !IsPathSeparator(path[end - 1], true)) --end;
    while (end > volume + 1 && IsPathSeparator(path[end - 1], true)) --end;
    if (end <= volume) return false;
    DWORD attributes = 0;
    if (Exists(Wide(path.substr(0, end)), attributes)) {
      return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }
    if (end <= volume + 1) return false;
  }
}

}  // namespace

Error WinError(std::string_view operation, std::string_view path, DWORD code) {
  bool not_found = IsNotFoundCode(code);
  if (not_found && RunsThroughFile(path)) {
    not_found = false;
    code = ERROR_DIRECTORY;
  }
  std::string text = std::string(operation) + " " + std::string(path) + ": " + Reason(code, path);
  return not_found ? Error::NotFound(std::move(text)) : Error(std::move(text));
}

Error WinError2(std::string_view operation, std::string_view from, std::string_view to,
                DWORD code) {
  std::string text = std::string(operation) + " " + std::string(from) + " " + std::string(to) +
                     ": " + Reason(code, from, to);
  return IsNotFoundCode(code) ? Error::NotFound(std::move(text)) : Error(std::move(text));
}

Error SetTimesOf(HANDLE file, std::string_view path, int64_t unix_seconds) {
  const uint64_t ticks =
      static_cast<uint64_t>(unix_seconds * kFileTimeTicksPerSecond + kUnixEpochAsFileTime);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  if (!SetFileTime(file, nullptr, &time, &time)) return WinError("chtimes", path, GetLastError());
  return Error();
}

namespace {

int64_t UnixSeconds(const FILETIME& time) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  const int64_t since_epoch = ticks - kUnixEpochAsFileTime;
  // Whole seconds, rounded down also before 1970.
  int64_t seconds = since_epoch / kFileTimeTicksPerSecond;
  if (since_epoch % kFileTimeTicksPerSecond < 0) --seconds;
  return seconds;
}

// A directory search, ended with FindClose when its owner goes.
class FindHandle {
 public:
  explicit FindHandle(HANDLE find) : find_(find) {}
  ~FindHandle() {
    if (valid()) FindClose(find_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  HANDLE get() const { return find_; }
  bool valid() const { return find_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE find_;
};

UINT g_previous_output_code_page = 0;

void RestoreConsoleCodePage() {
  if (g_previous_output_code_page != 0) SetConsoleOutputCP(g_previous_output_code_page);
}

}  // namespace

std::vector<std::string> EnterMain(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const UINT code_page = GetConsoleOutputCP();
  if (code_page != 0 && code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    g_previous_output_code_page = code_page;
    std::atexit(RestoreConsoleCodePage);
  }
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(Utf8(wide[i]));
  LocalFree(wide);
  return args;
}

bool UsesWindowsPaths() { return true; }

Error ListDirectory(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
  std::wstring pattern = Wide(path);
  if (!path.empty() && !IsPathSeparator(path.back(), true)) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  const FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH));
  if (!find.valid()) {
    const DWORD code = GetLastError();
    // Nothing matched: a drive root has not even "." and ".." to list, so an empty one
    // answers "file not found". Empty, when the directory itself is there.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) {
      DWORD attributes = 0;
      if (Exists(pattern.substr(0, pattern.size() - 1), attributes) &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return Error();
      }
    }
    return WinError("open", path, code);
  }
  std::vector<DirEntry> entries;
  for (;;) {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") {
      // A reparse point (a link or junction) is never followed: it counts as an entry.
      const bool is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      entries.push_back({Utf8(name), is_directory, UnixSeconds(data.ftLastWriteTime),
                         static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                                              data.nFileSizeLow)});
    }
    if (!FindNextFileW(find.get(), &data)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return WinError("readdirent", path, code);
    }
  }
  // FAT and others list in directory order: sort by the bytes of the UTF-8 names.
  SortByName(entries);
  out = std::move(entries);
  return Error();
}

Error StatusOf(HANDLE file, bool links_followed, std::string_view path, FileStatus& out) {
  out = FileStatus();
  // A device (NUL, CON) or a pipe: no disk file, and no file information to ask for.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    out.kind = FileStatus::Kind::kOther;
    return Error();
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return WinError("stat", path, GetLastError());
  const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!links_followed && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    out.kind = FileStatus::Kind::kLink;
  } else {
    out.kind = directory ? FileStatus::Kind::kDirectory : FileStatus::Kind::kRegular;
  }
  out.is_directory = out.kind == FileStatus::Kind::kDirectory;
  out.size =
      static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  out.links = info.nNumberOfLinks;
  out.device = info.dwVolumeSerialNumber;
  out.file_id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return Error();
}

Error Stat(const std::string& path, FileStatus& out) {
  // A handle for reading attributes only (sharing never stands in its way); backup
  // semantics open directories too, and a link is followed to its target.
  Handle file(CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return WinError("stat", path, GetLastError());
  return StatusOf(file.get(), true, path, out);
}

Error MakeDirectories(const std::string& path, unsigned mode, const std::string& boundary) {
  const std::wstring wide = Wide(path);
  DWORD attributes = 0;
  if (Exists(wide, attributes)) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return WinError("mkdir", path, ERROR_ALREADY_EXISTS);
  }
  const DWORD stat_code = GetLastError();
  const size_t volume = WindowsVolumeLength(path);
  size_t end = path.size();
  while (end > volume + 1 && IsPathSeparator(path[end - 1], true)) --end;
  // A drive or share is never created, nor the boundary and what lies above it.
  if (end <= volume + 1 || (!boundary.empty() && end <= boundary.size())) {
    return WinError("mkdir", path, stat_code);
  }
  // Create the parent first, then this level.
  size_t separator = end - 1;
  while (separator > volume && !IsPathSeparator(path[separator], true)) --separator;
  if (separator > volume) {
    if (Error err = MakeDirectories(path.substr(0, separator), mode, boundary)) return err;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Another process (or an "a//b" spelling) may have made it meanwhile.
    if (Exists(wide, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return Error();
    return WinError("mkdir", path, code);
  }
  return Error();
}

Error RemoveFile(const std::string& path) {
  const std::wstring wide = Wide(path);
  if (DeleteFileW(wide.c_str())) return Error();
  DWORD code = GetLastError();
  DWORD attributes = 0;
  if (code != ERROR_ACCESS_DENIED || !Exists(wide, attributes)) {
    return WinError("remove", path, code);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Error("remove " + path + ": is a directory");
  }
  // The read-only attribute is the file's own permission, which removal ignores as on
  // Linux; when the file stays anyway it keeps the attribute.
  if ((attributes & FILE_ATTRIBUTE_READONLY) &&
      SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    if (DeleteFileW(wide.c_str())) return Error();
    code = GetLastError();
    SetFileAttributesW(wide.c_str(), attributes);
  }
  return WinError("remove", path, code);
}

std::optional<int64_t> LargestFile(const std::string& path) {
  // Asked through a handle of the path itself: naming the volume's root instead makes
  // Wine try to read the host's raw device, and say so on standard error.
  Handle file(CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  wchar_t file_system[MAX_PATH + 1] = {};
  if (!file.valid() || !GetVolumeInformationByHandleW(file.get(), nullptr, 0, nullptr, nullptr,
                                                      nullptr, file_system, MAX_PATH + 1)) {
    return std::nullopt;
  }
  return LargestFileOn(file_system);
}

namespace {

// Opens the regular file `system` for reading with `flags` besides
// FILE_FLAG_OPEN_REPARSE_POINT: a link is opened itself, and refused; a directory does not
// open without FILE_FLAG_BACKUP_SEMANTICS.
// What is no regular file, with the attributes found there, as the POSIX side says it: a
// link (to a directory too) is a link first.
Error NotRegular(const std::string& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Error::Blocked(path + " is a link, not a regular file");
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Error::Blocked(path + " is a directory");
  return Error::Blocked(path + " is not a regular file");
}

Error OpenRegular(const std::wstring& system, const std::string& path, DWORD flags, Handle& out) {
  constexpr DWORD kNotRegular = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  Handle file(CreateFileW(system.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    DWORD attributes = 0;
    if (code == ERROR_ACCESS_DENIED && Exists(system, attributes) && (attributes & kNotRegular)) {
      return NotRegular(path, attributes);
    }
    return WinError("open", path, code);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info)) {
    return NotRegular(path, 0);
  }
  if (info.dwFileAttributes & kNotRegular) return NotRegular(path, info.dwFileAttributes);
  out = std::move(file);
  return Error();
}

// Up to `size` bytes, fewer only at the end of the file.
Error ReadFull(HANDLE file, const std::string& path, char* data, size_t size, size_t& got) {
  got = 0;
  while (got < size) {
    DWORD n = 0;
    if (!::ReadFile(file, data + got, static_cast<DWORD>(size - got), &n, nullptr)) {
      return WinError("read", path, GetLastError());
    }
    if (n == 0) break;
    got += n;
  }
  return Error();
}

// Memory of the page alignment that reads past the cache need.
struct AlignedBuffer {
  explicit AlignedBuffer(size_t size)
      : data(static_cast<char*>(
            VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {}
  ~AlignedBuffer() {
    if (data != nullptr) VirtualFree(data, 0, MEM_RELEASE);
  }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  char* data;
};

}  // namespace

Error ReadSmallFileAt(const std::wstring& system, const std::string& path, size_t limit,
                      std::string& out) {
  out.clear();
  Handle file;
  if (Error err = OpenRegular(system, path, 0, file)) return err;
  out.resize(limit + 1);
  size_t got = 0;
  if (Error err = ReadFull(file.get(), path, out.data(), out.size(), got)) {
    out.clear();
    return err;
  }
  out.resize(got);
  return Error();
}

// FILE_FLAG_NO_BUFFERING reads from the device, in pieces that are whole sectors into
// page-aligned memory: a piece of 1 MiB is both for any sector size.
Error ReadFileAt(const std::wstring& system, const std::string& path, bool from_device,
                 const ReadSink& take) {
  Handle file;
  const DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN | (from_device ? FILE_FLAG_NO_BUFFERING : 0);
  if (Error err = OpenRegular(system, path, flags, file)) return err;
  AlignedBuffer buffer(kReadPieceBytes);
  if (buffer.data == nullptr) return Error("read " + path + ": out of memory");
  for (;;) {
    size_t got = 0;
    if (Error err = ReadFull(file.get(), path, buffer.data, kReadPieceBytes, got)) return err;
    if (got == 0) break;
    if (Error err = take(buffer.data, got)) return err;
    if (got < kReadPieceBytes) break;
  }
  return Error();
}

Error ReadSmallFile(const std::string& path, size_t limit, std::string& out) {
  return ReadSmallFileAt(Wide(path), path, limit, out);
}

Error ReadFileThrough(const std::string& path, bool from_device, const ReadSink& take) {
  return ReadFileAt(Wide(path), path, from_device, take);
}

// A drive root is a card, and a share's root too.
bool IsFileSystemRoot(const std::string&) { return false; }

// Closing the handle drops the lock, and removes the lock file where this run made it
// deletable.
FileLock::~FileLock() { TakeStored(handle_).Reset(); }

Error FileLock::TryLock(const std::string& path, bool& busy) {
  busy = false;
  if (handle_ != -1) return Error();
  // Shared with nobody: while it is open no other run opens it, and no one can rename or
  // remove it. Deleted on close, by the system also when the process is killed, so that
  // no lock file outlives its run.
  constexpr DWORD kNoSharing = 0;
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  const std::wstring wide = Wide(path);
  Handle file(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kNoSharing, nullptr,
                          OPEN_ALWAYS, kFlags | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file.valid() &&
      (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_WRITE_PROTECT)) {
    // Not writable: a lock file made by an earlier run is held all the same, and stays;
    // without one there is no lock to take, and nothing can be created there either.
    file = Handle(CreateFileW(wide.c_str(), GENERIC_READ, kNoSharing, nullptr, OPEN_EXISTING,
                              kFlags, nullptr));
    if (!file.valid() && IsNotFoundCode(GetLastError())) return Error();
  }
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION) {
      busy = true;
      return Error();
    }
    return WinError("open", path, code);
  }
  handle_ = Store(std::move(file));
  return Error();
}

Error SetFileTimes(const std::string& path, int64_t unix_seconds) {
  Handle file(CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return WinError("chtimes", path, GetLastError());
  return SetTimesOf(file.get(), path, unix_seconds);
}

// Windows keeps no permission bits: the owner's write bit is the read-only attribute.
Error SetPermissions(const std::string& path, unsigned mode) {
  const std::wstring wide = Wide(path);
  DWORD attributes = 0;
  if (!Exists(wide, attributes)) return WinError("chmod", path, GetLastError());
  DWORD wanted = attributes;
  if (mode & 0200) {
    wanted &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    wanted |= FILE_ATTRIBUTE_READONLY;
  }
  if (wanted != attributes && !SetFileAttributesW(wide.c_str(), wanted)) {
    return WinError("chmod", path, GetLastError());
  }
  return Error();
}

Error RenameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return WinError2("rename", from, to, GetLastError());
  }
  return Error();
}

Error ExecutablePath(std::string& out) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return WinError("GetModuleFileName", "", GetLastError());
    if (length < buffer.size()) {
      buffer.resize(length);
      out = Utf8(buffer);
      return Error();
    }
    buffer.resize(buffer.size() * 2);  // cut short: try a larger buffer
  }
}

Error VerifyExecutable(const std::string& path) {
  Handle file(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return WinError("open", path, GetLastError());
  // The DOS header ("MZ", the PE header's offset at 0x3c), then "PE\0\0" and the file
  // header: machine, and the characteristics (an executable image, not a DLL).
  auto read_at = [&](int64_t offset, unsigned char* buffer, DWORD size) {
    LARGE_INTEGER position;
    position.QuadPart = offset;
    DWORD got = 0;
    return SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN) &&
           ReadFile(file.get(), buffer, size, &got, nullptr) && got == size;
  };
  unsigned char dos[64] = {};
  unsigned char pe[24] = {};
  bool ok = read_at(0, dos, sizeof dos) && dos[0] == 'M' && dos[1] == 'Z';
  if (ok) {
    const uint32_t pe_offset =
        static_cast<uint32_t>(dos[0x3c] | dos[0x3d] << 8 | dos[0x3e] << 16 | dos[0x3f] << 24);
    ok = read_at(pe_offset, pe, sizeof pe) && pe[0] == 'P' && pe[1] == 'E' && pe[2] == 0 &&
         pe[3] == 0;
  }
  constexpr uint16_t kMachineAmd64 = 0x8664;
  constexpr uint16_t kExecutableImage = 0x0002;
  constexpr uint16_t kDll = 0x2000;
  const uint16_t machine = static_cast<uint16_t>(pe[4] | pe[5] << 8);
  const uint16_t characteristics = static_cast<uint16_t>(pe[22] | pe[23] << 8);
  if (!ok || machine != kMachineAmd64 || (characteristics & kExecutableImage) == 0 ||
      (characteristics & kDll) != 0) {
    return Error(path + " is not an executable for this system");
  }
  return Error();
}

namespace {

// An inheritable copy of one of this process's standard handles, or of the null device.
HANDLE InheritableCopy(DWORD which) {
  HANDLE original = GetStdHandle(which);
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (original == nullptr || original == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return copy;
}

HANDLE OpenNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                     nullptr);
}

// Starts `program` with the arguments quoted into one command line and the given
// standard handles; `process` receives the process handle.
Error Start(const std::string& program, const std::vector<std::string>& args, HANDLE input,
            HANDLE output, HANDLE error_output, Handle& process, Handle* suspended = nullptr) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error_output;
  std::wstring command_line = Wide(WindowsCommandLine(args));
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(Wide(program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      suspended != nullptr ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup,
                      &info)) {
    return WinError("fork/exec", program, GetLastError());
  }
  Handle thread(info.hThread);
  process.Reset(info.hProcess);
  if (suspended != nullptr) *suspended = std::move(thread);
  return Error();
}

Error ExitStatus(const std::string& program, HANDLE process, int& exit_status) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return WinError("wait", program, GetLastError());
  exit_status = static_cast<int>(code);
  return Error();
}

}  // namespace

Error RunAndWait(const std::string& program, const std::vector<std::string>& args,
                 int& exit_status) {
  Handle input(OpenNullDevice(GENERIC_READ));
  Handle output(InheritableCopy(STD_OUTPUT_HANDLE));
  Handle error_output(InheritableCopy(STD_ERROR_HANDLE));
  Handle process;
  if (Error err = Start(program, args, input.get(), output.get(), error_output.get(), process)) {
    return err;
  }
  // Only the child uses them from here on.
  input.Reset();
  output.Reset();
  error_output.Reset();
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return WinError("wait", program, GetLastError());
  }
  return ExitStatus(program, process.get(), exit_status);
}

namespace {

// How long one look at the pipe waits for the program's end before it looks again.
constexpr int64_t kPollStepMs = 10;

// A started program: its end (its process handle signalled), its output pipe, the job
// object that holds it and whatever it starts (closing the job kills them all).
class StartedChild final : public CapturedChild {
 public:
  StartedChild(const std::string& program, Handle job, Handle process, Handle pipe)
      : program_(program),
        job_(std::move(job)),
        process_(std::move(process)),
        pipe_(std::move(pipe)) {}

  bool Ended() override { return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

  size_t Read(char* buffer, size_t size, std::chrono::milliseconds wait) override {
    DWORD available = 0;
    if (pipe_open_ && !PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr)) {
      pipe_open_ = false;  // every writer has closed it
    }
    if (available > 0) {
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(available, size));
      DWORD got = 0;
      return ReadFile(pipe_.get(), buffer, piece, &got, nullptr) ? got : 0;
    }
    if (wait.count() > 0) {
      WaitForSingleObject(process_.get(), static_cast<DWORD>(std::min(wait.count(), kPollStepMs)));
    }
    return 0;
  }

  // The program at the limit, and whatever it left behind in either case.
  Error EndAll() override {
    TerminateJobObject(job_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
    return Error();
  }

  Error ReadExitStatus(int& exit_status) override {
    return ExitStatus(program_, process_.get(), exit_status);
  }

 private:
  std::string program_;
  Handle job_;
  Handle process_;
  Handle pipe_;
  bool pipe_open_ = true;
};

// A job object that kills every process in it once it is closed.
Error MakeJob(const std::string& program, Handle& job) {
  job.Reset(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return WinError("job", program, GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION kill_on_close{};
  kill_on_close.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &kill_on_close,
                          sizeof kill_on_close);
  return Error();
}

}  // namespace

Error StartCaptured(const std::string& program, const std::vector<std::string>& args,
                    std::unique_ptr<CapturedChild>& child) {
  Handle job;
  if (Error err = MakeJob(program, job)) return err;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = INVALID_HANDLE_VALUE;
  HANDLE write_end = INVALID_HANDLE_VALUE;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    return WinError("pipe", program, GetLastError());
  }
  Handle reader(read_end);
  const Handle writer(write_end);  // the child's: the pipe ends when it and its children close it
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);  // the child gets the write end only
  const Handle input(OpenNullDevice(GENERIC_READ));
  const Handle error_output(OpenNullDevice(GENERIC_WRITE));
  Handle process;
  Handle thread;
  if (Error err =
          Start(program, args, input.get(), writer.get(), error_output.get(), process, &thread)) {
    return err;
  }
  // In the job before it runs a single instruction, so that nothing it starts escapes.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    return WinError("job", program, code);
  }
  ResumeThread(thread.get());
  child = std::make_unique<StartedChild>(program, std::move(job), std::move(process),
                                         std::move(reader));
  return Error();
}

OutputFile::~OutputFile() { Close(); }

bool OutputFile::is_open() const { return handle_ != -1; }

Error OutputFile::Open(const std::string& path, Mode mode) {
  Close();
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case Mode::kCreate: disposition = OPEN_ALWAYS; break;
    case Mode::kAppend: disposition = OPEN_EXISTING; break;
    case Mode::kTruncate: disposition = TRUNCATE_EXISTING; break;
    case Mode::kReplace: disposition = CREATE_ALWAYS; break;
    case Mode::kCreateNew: disposition = CREATE_NEW; break;
  }
  // CREATE_NEW fails on anything at the path, a link included, and never follows one.
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | (mode == Mode::kCreateNew ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  Handle file(CreateFileW(Wide(path).c_str(), GENERIC_WRITE, kOutputShare, nullptr, disposition,
                          flags, nullptr));
  if (!file.valid()) return WinError("open", path, GetLastError());
  handle_ = Store(std::move(file));
  path_ = path;
  if (mode == Mode::kAppend) return SeekToEnd();
  return Error();
}

Error OutputFile::SeekToEnd() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), zero, nullptr, FILE_END)) {
    return WinError("seek", path_, GetLastError());
  }
  return Error();
}

Error OutputFile::SeekToStart() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), zero, nullptr, FILE_BEGIN)) {
    return WinError("seek", path_, GetLastError());
  }
  return Error();
}

Error OutputFile::Write(const char* data, size_t size, size_t& written) {
  written = 0;
  while (written < size) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(size - written, 1u << 30));
    DWORD done = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data + written, piece, &done, nullptr)) {
      return WinError("write", path_, GetLastError());
    }
    if (done == 0) break;
    written += done;
  }
  return Error();
}

Error OutputFile::Flush() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) {
    return WinError("sync", path_, GetLastError());
  }
  return Error();
}

Error OutputFile::Close() {
  if (!TakeStored(handle_).Close()) return WinError("close", path_, GetLastError());
  return Error();
}

// Every file was handed to the device by its own OutputFile::Flush.
Error SyncVolume(const std::string&) { return Error(); }

namespace {

constexpr DWORD kInterruptedExitCode = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// Every write to standard output takes this lock. The interrupt notice takes it for good:
// nothing is written after it, and the process ends.
std::mutex g_console_mutex;
std::atomic<bool> g_console_closed{false};

// Writes `text` whole; the caller holds the lock. A console receives UTF-16 through
// WriteConsoleW, which splits no character whatever the console's code page; a pipe or a
// file receives the bytes.
void WriteLocked(std::string_view text) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(output, &mode)) {
    const std::wstring wide = Wide(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      // In one call; only a text larger than any message goes in pieces, never between
      // the two halves of a surrogate pair.
      DWORD piece = static_cast<DWORD>(std::min<size_t>(rest.size(), 1 << 15));
      if (piece < rest.size() && IS_HIGH_SURROGATE(rest[piece - 1])) --piece;
      DWORD done = 0;
      if (!WriteConsoleW(output, rest.data(), piece, &done, nullptr) || done == 0) return;
      rest.remove_prefix(done);
    }
    return;
  }
  while (!text.empty()) {
    DWORD done = 0;
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 20));
    if (!WriteFile(output, text.data(), piece, &done, nullptr) || done == 0) return;
    text.remove_prefix(done);
  }
}

}  // namespace

void WriteStdout(std::string_view text) {
  if (g_console_closed.load()) return;  // the interrupt notice was the last line
  std::lock_guard lock(g_console_mutex);
  WriteLocked(text);
}

namespace {

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  std::string notice;
  notice::Write([](void* out, const char* data,
                   size_t size) { static_cast<std::string*>(out)->append(data, size); },
                &notice);
  // After the line being written, if any; never released: the process ends holding it.
  g_console_mutex.lock();
  g_console_closed.store(true);
  WriteLocked(notice);
  RestoreConsoleCodePage();
  ExitProcess(kInterruptedExitCode);
}

}  // namespace

// Handlers stack: removing ours later leaves what was there before in place.
void notice::InstallHandler() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }
void notice::RemoveHandler() { SetConsoleCtrlHandler(OnConsoleControl, FALSE); }

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::wstring wide = Wide(text);
  IpAddress address;
  IN_ADDR v4{};
  if (InetPtonW(AF_INET, wide.c_str(), &v4) == 1) {
    address.v4 = true;
    address.bytes[10] = address.bytes[11] = 0xff;
    std::memcpy(&address.bytes[12], &v4, sizeof v4);
    return address;
  }
  // InetPtonW takes leading zeros in the IPv4 tail of an IPv6 address ("::01.2.3.4"): the
  // tail must read as an IPv4 address on its own, as it does on other systems.
  if (const size_t colon = text.rfind(':');
      colon != std::string_view::npos && text.find('.', colon) != std::string_view::npos &&
      InetPtonW(AF_INET, Wide(text.substr(colon + 1)).c_str(), &v4) != 1) {
    return std::nullopt;
  }
  IN6_ADDR v6{};
  if (InetPtonW(AF_INET6, wide.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(address.bytes.data(), &v6, sizeof v6);
  return address;
}

}  // namespace korval::platform
