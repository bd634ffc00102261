// What the POSIX files of the platform share: an owned descriptor, a status from stat(2),
// and reading a small file relative to a directory. Only the POSIX platform files include
// this.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/error.h"
#include "platform/platform.h"

namespace korval::platform {

// A file descriptor, closed when its owner goes; -1 owns nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Closes the descriptor now and returns what close() did: 0, or -1 with errno set. The
  // descriptor is gone either way.
  int Close() { return valid() ? close(Release()) : 0; }

 private:
  int fd_;
};

FileStatus StatusOf(const struct stat& st);

// ReadSmallFile of the entry `name` in the directory `dir` (AT_FDCWD: `name` is a path);
// texts name it `path`.
Error ReadSmallFileAt(int dir, const char* name, const std::string& path, size_t limit,
                      std::string& out);

// ReadFileThrough of the entry `name` in the directory `dir` likewise.
Error ReadFileAt(int dir, const char* name, const std::string& path, bool from_device,
                 const ReadSink& take);

}  // namespace korval::platform
