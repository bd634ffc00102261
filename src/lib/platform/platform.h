// Everything the program needs from the operating system, behind one small interface.
// One implementation file per system (platform_posix.cpp, platform_win32.cpp); nothing
// else in the code knows which system it runs on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/path.h"

namespace korval::platform {

// Sets the process up as the program's entry needs it and returns its arguments as UTF-8
// text, argument zero included. Linux: the arguments as given; a peer that closes a
// connection (SIGPIPE) no longer ends the process. Windows: the arguments from the
// wide-character command line; standard output and standard error in binary mode, so
// that "\n" and "\r" reach them as single bytes; the console shows UTF-8 output.
std::vector<std::string> EnterMain(int argc, char** argv);

// Whether paths on this host use the Windows rules ("\\" and "/" separators, drive and
// share prefixes) rather than POSIX ones ("/" only).
bool UsesWindowsPaths();

// Path text by these rules (separators, volume prefixes, directory parts): path.h.

struct DirEntry {
  std::string name;
  bool is_directory = false;  // from the listing itself: a link is never followed
  int64_t mtime = 0;          // whole seconds since the Unix epoch
  int64_t size = 0;           // a file's length in bytes (a link's own)
};

// Lists a directory, without "." and "..", sorted by name in ascending byte order.
// On failure the error names the operation and the path; `out` is left empty.
Error ListDirectory(const std::string& path, std::vector<DirEntry>& out);

struct FileStatus {
  // kOther: a FIFO, a socket, a device. A link shows only where it is not followed.
  enum class Kind { kRegular, kDirectory, kLink, kOther };
  Kind kind = Kind::kRegular;
  bool is_directory = false;  // kind == kDirectory
  int64_t size = 0;
  uint64_t links = 1;  // how many names the file has (hard links)
  // Which file this is: device and inode on Linux, volume serial number and file index on
  // Windows. Two statuses with equal pairs, taken through the same spelling of a path,
  // are of the same file. (Some FUSE drivers number one file differently under two
  // spellings that the card folds together: compare spellings first.)
  uint64_t device = 0;
  uint64_t file_id = 0;

  bool SameFile(const FileStatus& other) const {
    return device == other.device && file_id == other.file_id;
  }
};

// File status, following links. Error::IsNotFound() is true only when the path, or a
// directory on it, does not exist; a path that runs through a plain file ("not a
// directory") is another failure.
Error Stat(const std::string& path, FileStatus& out);

// Creates a directory and every missing parent with the given permission bits, but never
// `boundary` itself nor anything above it: when `path` lies below `boundary` and the
// boundary has gone (a card pulled out), the creation fails with the file system's error
// instead of building the tree anew somewhere else. An empty boundary creates every
// missing parent. A directory that already exists is no error.
Error MakeDirectories(const std::string& path, unsigned mode, const std::string& boundary = "");

// Removes a file, never a directory: a directory at `path` is an error ("remove PATH:
// ..."). A read-only file goes too, on Windows as on Linux.
Error RemoveFile(const std::string& path);

// Reads a small file that must be a regular file, without following a link and without
// ever blocking (a FIFO or a device at `path` is refused, not opened for reading): at
// most `limit` + 1 bytes go into `out`, so a longer file shows as one. Anything but a
// regular file (a link, a directory, a FIFO, a device) gives an error naming the path;
// Error::IsNotFound() only when nothing is there.
Error ReadSmallFile(const std::string& path, size_t limit, std::string& out);

// Takes the pieces of a file being read, in order; an error it returns stops the read and
// is the read's result.
using ReadSink = std::function<Error(const char* data, size_t size)>;
// Reads the regular file at `path` from start to end under the rules of ReadSmallFile (no
// link followed, nothing but a regular file opened), handing it to `take` piece by piece.
// With `from_device` the bytes come from the device itself, not from the system's cache
// of the file: what was written is flushed first, and the cache is dropped or passed by,
// so that a card that lost writes shows it.
Error ReadFileThrough(const std::string& path, bool from_device, const ReadSink& take);
// The size of the pieces it hands on (the last one may be shorter).
inline constexpr size_t kReadPieceBytes = size_t{1} << 20;

// Whether `path` resolves, its links and "." and ".." elements followed, to the root
// directory of the whole file system (Linux: realpath gives "/"). On Windows a drive
// root is a card and never counts. False when the path cannot be resolved.
bool IsFileSystemRoot(const std::string& path);

// An exclusive lock on a lock file, held until the object goes or the process ends; the
// system drops it then, so a lock is never stale. The file is created when missing
// (never through a link) and removed when the lock is released: when the object goes,
// when the process exits (std::exit included) or an interrupt ends it; only a process
// killed outright may leave it, for the next run to take up. Where it cannot be created
// for lack of write access (a read-only card), an existing one is locked all the same;
// when there is none, no lock is taken and no error returned.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock without waiting. When another process holds it, `busy` is set and no
  // error is returned; an error means the lock file could not be opened or locked.
  Error TryLock(const std::string& path, bool& busy);

 private:
  intptr_t handle_ = -1;
};

// The largest file, in bytes, that the file system holding `path` can store, when that is
// less than a signed 64-bit count (FAT: 4 GiB - 1); nullopt when unknown or unlimited.
std::optional<int64_t> LargestFile(const std::string& path);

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
// the null device and its standard output captured into `output` (standard error goes to
// the null device), and waits at most `limit` for it; past that the program is killed
// and the error says it timed out. `exit_status` receives its exit status. The program
// runs in a process group of its own (a job object on Windows): whatever it started is
// killed with it once it has ended or at the limit, so nothing it started outlives the
// call. On Linux this program adopts, for the run, what leaves the group (a new session)
// and kills that too: every child it gains meanwhile. At most `output_limit` bytes of its
// output are kept; the rest is read and dropped.
Error RunCaptured(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit, size_t output_limit, std::string& output,
                  int& exit_status);

// Runs a program with the given argument list (argv[0] included), standard input from
// the null device, this process's standard output, standard error, environment and
// working directory, and waits for it. `exit_status` receives its exit status.
Error RunAndWait(const std::string& program, const std::vector<std::string>& args,
                 int& exit_status);

// A file opened for writing, closed when it goes out of scope.
class OutputFile {
 public:
  enum class Mode {
    kCreate,     // create when missing (0644), do not truncate
    kAppend,     // existing file, append
    kTruncate,   // existing file, truncate to zero
    kReplace,    // create when missing (0644), else truncate to zero
    kCreateNew,  // create (0644); anything at the path, a link included, is an error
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
  // Hands the written data to the device where the system does that per file (Windows:
  // FlushFileBuffers); elsewhere SyncVolume covers it for a whole batch of files.
  Error Flush();
  // Closes the file; a failure to close is reported but leaves the object closed.
  Error Close();
  bool is_open() const;

 private:
  friend class DirectoryTree;  // opens files below a root by its own rules

  std::string path_;
  intptr_t handle_ = -1;
};

// Writes `text` to standard output in one piece, under the one lock that every console
// write of the process takes (the interrupt notice too), so that no two writes
// interleave. A Windows console receives it as UTF-16 (WriteConsoleW), so that no
// character is split; pipes and files receive the bytes unchanged.
void WriteStdout(std::string_view text);

// Puts every file written on the volume that holds `path` on the device (Linux: syncfs);
// a no-op where OutputFile::Flush already did it per file.
Error SyncVolume(const std::string& path);

// While files are being written: an interrupt (SIGINT, SIGTERM, SIGHUP; on Windows the
// console's Ctrl-C, Ctrl-Break and close events) prints one line for each unfinished
// file, saying that it is kept for the next run to resume, and ends the process at once
// with the conventional status (Linux: 128 + signal number; Windows:
// STATUS_CONTROL_C_EXIT, 0xC000013A). The files and their markers stay.
// Each transfer arms a slot of its own; an empty `path` stands for a transfer that has
// written nothing yet, and when no slot names a file the plain notice ("> *** INTERRUPTED
// ***") is printed. Disarming the last slot restores what was in place before.
using NoticeSlot = int;
inline constexpr NoticeSlot kNoNotice = -1;
NoticeSlot ArmInterruptNotice(const std::string& path);
void SetInterruptNotice(NoticeSlot slot, const std::string& path);
void DisarmInterruptNotice(NoticeSlot slot);

// IP addresses, read by the system's own parser.
struct IpAddress {
  bool v4 = false;  // written as IPv4
  // In network order; an IPv4 address as its IPv6-mapped form ::ffff:a.b.c.d.
  std::array<uint8_t, 16> bytes{};
};

// The address `text` spells: IPv4 in dotted decimal, four parts without leading zeros
// ("192.0.2.1"), or IPv6 in its text forms ("2001:db8::1", "::ffff:192.0.2.1"); nullopt
// for anything else, a zone ("fe80::1%eth0"), brackets or blanks included.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The calls of the publisher, which lays files out for a web server to serve. The publisher
// is built for POSIX systems only: the Windows implementation need not define these.

// The status of a path, a link followed or not.
struct PathStatus {
  enum class Type { kRegular, kDirectory, kLink, kOther };
  Type type = Type::kOther;
  int64_t size = 0;
  uint64_t device = 0;  // as in FileStatus
  uint64_t file_id = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
  unsigned mode = 0;     // permission bits (Windows: 0444 when read-only, else 0666)
};

// With `follow_link` the status of what a link leads to ("stat PATH: ..." on failure),
// else of the path itself, a link showing as kLink ("lstat PATH: ...").
Error StatPath(const std::string& path, bool follow_link, PathStatus& out);

// Gives the file `existing` a second name `link` (a hard link); the error reads
// "link EXISTING LINK: reason".
Error MakeHardLink(const std::string& existing, const std::string& link);

// Copies the regular file `from` to `to` (created, or truncated when it exists) with the
// permission bits of `from`, and sets the copy's access and modification time to
// `mtime_ns` (nanoseconds since the Unix epoch; Windows keeps tenths of microseconds).
// `copied`, when set, is handed every byte as it is written (an error it returns stops
// the copy). A failed copy leaves
// nothing at `to`.
Error CopyFileWithTime(const std::string& from, const std::string& to, int64_t mtime_ns,
                       const ReadSink& copied = {});

// The absolute form of an existing path, its links and "." and ".." elements resolved.
Error ResolvePath(const std::string& path, std::string& out);

}  // namespace korval::platform
