// Everything the program needs from the operating system, behind one small interface.
// One implementation file per system (platform_posix.cpp, later platform_win32.cpp);
// nothing else in the code knows which system it runs on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace korval::platform {

// Whether paths on this host use the Windows rules ("\\" and "/" separators, drive and
// share prefixes) rather than POSIX ones ("/" only).
bool UsesWindowsPaths();

struct DirEntry {
  std::string name;
  bool is_directory = false;  // from the listing itself: a link is never followed
  int64_t mtime = 0;          // whole seconds since the Unix epoch
};

// Lists a directory, without "." and "..", sorted by name in ascending byte order.
// On failure the error names the operation and the path; `out` is left empty.
Error ListDirectory(const std::string& path, std::vector<DirEntry>& out);

struct FileStatus {
  bool is_directory = false;
  int64_t size = 0;
};

// File status, following links. Error::not_found() tells "does not exist" apart.
Error Stat(const std::string& path, FileStatus& out);

// Creates a directory and every missing parent with the given permission bits.
// A directory that already exists is no error.
Error MakeDirectories(const std::string& path, unsigned mode);

// Removes a file or an empty directory.
Error Remove(const std::string& path);

// Sets access and modification time of a file to the given instant.
Error SetFileTimes(const std::string& path, int64_t unix_seconds);

Error SetPermissions(const std::string& path, unsigned mode);

// Renames `from` to `to`, replacing `to` when it exists.
// The error reads "rename FROM TO: reason".
Error RenameReplace(const std::string& from, const std::string& to);

// Full path of the running program's executable as the system reports it.
Error ExecutablePath(std::string& out);

// Checks that a file is a native executable for this system and processor (ELF for the
// build's machine on Linux, PE on Windows), so that a download that is anything else
// (an HTML error page, another system's build) never replaces the program.
Error VerifyExecutable(const std::string& path);

// Runs a program with the given argument list (argv[0] included), standard input from
// the null device, this process's standard output, standard error, environment and
// working directory, and waits for it. `exit_status` receives its exit status.
Error RunAndWait(const std::string& program, const std::vector<std::string>& args,
                 int& exit_status);

// A file opened for writing, closed when it goes out of scope.
class OutputFile {
 public:
  enum class Mode {
    kCreate,    // create when missing (0644), do not truncate
    kAppend,    // existing file, append
    kTruncate,  // existing file, truncate to zero
    kReplace,   // create when missing (0644), else truncate to zero
  };

  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Error Open(const std::string& path, Mode mode);
  Error SeekToEnd();
  Error SeekToStart();
  // Writes up to `size` bytes; `written` receives how many were stored.
  Error Write(const char* data, size_t size, size_t& written);
  // Closes the file; a failure to close is reported but leaves the object closed.
  Error Close();
  bool is_open() const;

 private:
  std::string path_;
  intptr_t handle_ = -1;
};

// While a file is being written: SIGINT, SIGTERM and SIGHUP remove `path`, print a line
// saying so and end the process at once with status 128 + signal number, so that no
// truncated file is left to pass for a complete one. One path at a time; clearing it
// restores the signal actions that were in place before.
void SetInterruptCleanupPath(const std::string& path);
void ClearInterruptCleanupPath();

}  // namespace korval::platform
