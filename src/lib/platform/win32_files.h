// What the Windows platform files share about files: a handle that closes itself, the
// one translation of a system error code into a text, a file's status from its handle.
// Only the Windows platform files include this.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/platform.h"

namespace korval::platform {

// A handle closed with CloseHandle when its owner goes; INVALID_HANDLE_VALUE and null own
// nothing.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : handle_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  // Gives the handle up without closing it.
  HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void Reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }
  // Closes the handle now and returns what CloseHandle did (FALSE: GetLastError tells why).
  // The handle is gone either way.
  BOOL Close() { return valid() ? CloseHandle(Release()) : TRUE; }

 private:
  HANDLE handle_;
};

// FileLock and OutputFile keep their handle as an integer, platform.h knowing no system
// types: INVALID_HANDLE_VALUE is -1 there, as a closed object's value.
inline Handle TakeStored(intptr_t& stored) {
  return Handle(reinterpret_cast<HANDLE>(std::exchange(stored, -1)));
}
inline intptr_t Store(Handle handle) { return reinterpret_cast<intptr_t>(handle.Release()); }

// How OutputFile opens its files: others may read the file and remove or rename it
// meanwhile, never write to it.
inline constexpr DWORD kOutputShare = FILE_SHARE_READ | FILE_SHARE_DELETE;

inline bool IsNotFoundCode(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// "OPERATION PATH: reason"; file-not-found and path-not-found say that the path does not
// exist (Error::IsNotFound()), except when the path runs through a plain file.
Error WinError(std::string_view operation, std::string_view path, DWORD code);
// "OPERATION FROM TO: reason".
Error WinError2(std::string_view operation, std::string_view from, std::string_view to, DWORD code);

// The status of an open file. With `links_followed` a reparse point that is still there
// (one the system does not resolve, such as a cloud placeholder) counts by what it holds;
// without, it is FileStatus::Kind::kLink.
Error StatusOf(HANDLE file, bool links_followed, std::string_view path, FileStatus& out);

// ReadSmallFile of the file the system path `system` names, its texts naming `path`.
Error ReadSmallFileAt(const std::wstring& system, const std::string& path, size_t limit,
                      std::string& out);

// ReadFileThrough of the file the system path `system` names likewise.
Error ReadFileAt(const std::wstring& system, const std::string& path, bool from_device,
                 const ReadSink& take);

// Sets the open file's access and modification time ("chtimes PATH: ..." on failure).
Error SetTimesOf(HANDLE file, std::string_view path, int64_t unix_seconds);

}  // namespace korval::platform
