// The platform interface on POSIX systems (Linux).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/captured_output.h"
#include "platform/interrupt_notice.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "platform/posix_files.h"

// Carries out file, lock, process and console work with direct Linux system calls, and reports a
// failing call as an Error that names the operation and the path or program. An Error that tests
// true means failure; a default-constructed one means success, even for a busy lock, which is told
// through an out parameter. FileLock and OutputFile keep their descriptor in handle_, where a
// negative value means none. Both ways of running a program build argv with SpawnArgv, pass on
// environ and collect the child through WaitForExit. Console text and the interrupt notice go
// straight to the standard output descriptor, with no buffer between them.
extern char** environ;

namespace korval::platform {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

}  // namespace

// With the signal ignored, a write to a closed pipe fails with EPIPE instead, which
// OutputFile::Write returns as an error and WriteStdout takes as its cue to stop.
std::vector<std::string> EnterMain(int argc, char** argv) {
  // A peer that closes a connection must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return std::vector<std::string>(argv, argv + argc);
}

bool UsesWindowsPaths() { return false; }

Error ListDirectory(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
  const DirStream dir(opendir(path.c_str()));
  if (dir == nullptr) return OsError("open", path, errno);
  const int dir_fd = dirfd(dir.get());
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    dirent* ent = readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return OsError("readdirent", path, errno);
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we were listing
      const int err = errno;          // before the name is built
      return OsError("lstat", path + "/" + name, err);
    }
    entries.push_back({std::move(name), S_ISDIR(st.st_mode),
                       static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_size)});
  }
  SortByName(entries);
  out = std::move(entries);
  return Error();
}

Error Stat(const std::string& path, FileStatus& out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return OsError("stat", path, errno);
  out = StatusOf(st);
  return Error();
}

// Recurses upwards until it meets an existing directory, then creates the levels on the way back.
// With boundary "/mnt/usb", the path "/mnt/usb/a/b" may create "a" and "b"; if "/mnt/usb" itself
// is missing, the recursion fails there before anything is made. The boundary is compared by
// length alone, so `path` must lie on the same branch, spelled the same way.
Error MakeDirectories(const std::string& path, unsigned mode, const std::string& boundary) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, ENOTDIR);
  }
  // Kept for the boundary case below, where no mkdir is tried and this is the reason to report,
  // such as ENOENT.
  const int stat_errno = errno;
  // Trailing slashes are skipped so that the parent is found correctly: for "/a/b//" `end` becomes
  // 4, the slash is found at 2 and the parent is "/a".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // The boundary and what lies above it are never created.
  if (!boundary.empty() && end <= boundary.size()) return OsError("mkdir", path, stat_errno);
  // Create the parent first, then this level.
  size_t slash = path.find_last_of('/', end - 1);
  // Without a slash the parent is the current directory, and with the slash at 0 it is the root;
  // neither needs creating.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirectories(path.substr(0, slash), mode, boundary)) return err;
  }
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process (or a "a//b" spelling) may have made it meanwhile.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, err);
  }
  return Error();
}

Error RemoveFile(const std::string& path) {
  // unlink never removes a directory (EISDIR), and ignores the file's own permission bits.
  if (unlink(path.c_str()) != 0) return OsError("remove", path, errno);
  return Error();
}

Error ReadSmallFile(const std::string& path, size_t limit, std::string& out) {
  return ReadSmallFileAt(AT_FDCWD, path.c_str(), path, limit, out);
}

Error ReadFileThrough(const std::string& path, bool from_device, const ReadSink& take) {
  return ReadFileAt(AT_FDCWD, path.c_str(), path, from_device, take);
}

// Compares the resolved form, so "/.." or a link to "/" counts as the root too. A path that cannot
// be resolved gives false.
bool IsFileSystemRoot(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return false;
  return std::strcmp(resolved, "/") == 0;
}

namespace {

// The lock files this process holds, kept where a signal handler and the exit can find
// them: each is removed while its lock is still held, so that no other run can have
// taken the path up in the meantime.
struct HeldLock {
  std::atomic<bool> in_use{false};     // reserved; changed only under g_held_locks_mutex
  std::atomic<bool> to_remove{false};  // its path still to be removed: taken by one remover
  int fd = -1;
  char path[PATH_MAX] = {};  // open() refuses longer paths: every lock path fits
};

// Two in the program (the card's and the updater's); room for tests that hold more.
std::array<HeldLock, 16> g_held_locks;
std::mutex g_held_locks_mutex;

// Removes the file of every lock still held; async-signal-safe.
void RemoveHeldLockFiles() {
  for (HeldLock& held : g_held_locks) {
    if (held.to_remove.exchange(false)) unlink(held.path);
  }
}

void AddHandlerUser();
void DropHandlerUser();

// Notes a lock just taken for removal at its release, at the exit and at an interrupt.
// Without a free place the lock holds all the same and its file stays, as a file of an
// earlier run does: the next run takes it up.
void RememberHeldLock(int fd, const std::string& path) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(RemoveHeldLockFiles); });
  if (path.size() >= sizeof HeldLock::path) return;
  std::lock_guard lock(g_held_locks_mutex);
  for (HeldLock& held : g_held_locks) {
    if (held.in_use.load()) continue;
    held.in_use.store(true);
    held.fd = fd;
    std::memcpy(held.path, path.c_str(), path.size() + 1);
    held.to_remove.store(true);
    AddHandlerUser();
    return;
  }
}

// Removes the file of the lock on `fd`, unless the exit or an interrupt has done so.
void ReleaseHeldLock(int fd) {
  std::lock_guard lock(g_held_locks_mutex);
  for (HeldLock& held : g_held_locks) {
    if (!held.in_use.load() || held.fd != fd) continue;
    if (held.to_remove.exchange(false)) unlink(held.path);
    held.fd = -1;
    held.in_use.store(false);
    DropHandlerUser();
    return;
  }
}

constexpr int kLockOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Opens the lock file, creating it when missing. Leaves `file` invalid without an error
// when nothing can be created there and no lock file exists.
Error OpenLockFile(const std::string& path, Fd& file) {
  file = Fd(open(path.c_str(), O_RDWR | O_CREAT | kLockOpenFlags, 0644));
  if (!file.valid() && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    // Not writable: a lock file made by an earlier run is locked all the same; without
    // one there is no lock to take, and nothing can be created there either.
    file = Fd(open(path.c_str(), O_RDONLY | kLockOpenFlags));
    if (!file.valid() && errno == ENOENT) return Error();
  }
  if (!file.valid()) {
    const int err = errno;
    if (err == ELOOP) return Error(path + " is a link, not a lock file");
    return OsError("open", path, err);
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error(path + " is not a lock file");
  }
  return Error();
}

// Whether `path` still names the file open as `fd`, no link followed: the run that held
// the lock before removes its file while holding it, so a file opened before that and
// locked after is no longer the lock.
bool StillNamedBy(const std::string& path, int fd) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Each retry means that another run took the lock and let it go meanwhile.
constexpr int kLockAttempts = 100;

}  // namespace

FileLock::~FileLock() {
  if (handle_ < 0) return;
  ReleaseHeldLock(static_cast<int>(handle_));
  Fd(static_cast<int>(handle_)).Reset();  // closing the descriptor drops the lock
}

Error FileLock::TryLock(const std::string& path, bool& busy) {
  busy = false;
  if (handle_ >= 0) return Error();
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    Fd file;
    if (Error err = OpenLockFile(path, file)) return err;
    if (!file.valid()) return Error();
    int locked = 0;
    while ((locked = flock(file.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0 && errno == EWOULDBLOCK) {
      busy = true;
      return Error();
    }
    if (locked != 0) return OsError("lock", path, errno);
    if (!StillNamedBy(path, file.get())) continue;
    handle_ = file.Release();
    RememberHeldLock(static_cast<int>(handle_), path);
    return Error();
  }
  return Error(path + " is replaced again and again: no lock taken");
}

namespace {

// FAT stores a file's size in 32 bits, hence 2^32 - 1.
constexpr int64_t kFatLargestFile = 4294967295;  // 4 GiB - 1
constexpr long kMsdosSuperMagic = 0x4d44;

// The file-system type that /proc/self/mountinfo gives for the mount holding `path`
// ("vfat", "fuse.fusefat", ...): the entry with the longest mount point that is a
// prefix of the path's real form. "" when unknown.
std::string MountType(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return "";
  const std::string real = resolved;
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line, best_type;
  size_t best_length = 0;
  while (std::getline(mounts, line)) {
    // ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    std::vector<std::string> fields;
    size_t start = 0;
    while (start <= line.size()) {
      const size_t end = std::min(line.find(' ', start), line.size());
      fields.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    if (fields.size() < 7) continue;
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (dash == fields.end() || dash + 1 == fields.end()) continue;
    const std::string& point = fields[4];  // octal escapes (\040) only for unusual names
    const bool covers =
        real == point || point == "/" || (real.starts_with(point) && real[point.size()] == '/');
    if (covers && point.size() >= best_length) {
      best_length = point.size();
      best_type = *(dash + 1);
    }
  }
  return best_type;
}

}  // namespace

std::optional<int64_t> LargestFile(const std::string& path) {
  struct statfs fs {};
  // This recognises the kernel's own FAT driver. A FAT volume served through FUSE reports FUSE's
  // number instead, so the type names are checked next. An empty result means that no limit is
  // known, not that there is none.
  if (statfs(path.c_str(), &fs) == 0 && fs.f_type == kMsdosSuperMagic) return kFatLargestFile;
  const std::string type = MountType(path);
  if (type == "vfat" || type == "msdos" || type == "fuse.fusefat" || type == "fuseblk.fusefat") {
    return kFatLargestFile;
  }
  return std::nullopt;
}

Error SetFileTimes(const std::string& path, int64_t unix_seconds) {
  timespec times[2];
  // Element 0 is the access time and element 1 the modification time; both get the same whole
  // second.
  times[0].tv_sec = static_cast<time_t>(unix_seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return OsError("chtimes", path, errno);
  return Error();
}

Error SetPermissions(const std::string& path, unsigned mode) {
  if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return OsError("chmod", path, errno);
  return Error();
}

// Within one file system the replacement is atomic: `to` names either the old file or the new one.
// Across file systems rename fails with EXDEV, and no copy is attempted.
Error RenameReplace(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return OsError2("rename", from, to, errno);
  return Error();
}

Error ExecutablePath(std::string& out) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return OsError("readlink", "/proc/self/exe", errno);
  // readlink adds no terminating null, so its return value has to set the length.
  buf.resize(static_cast<size_t>(n));
  out = std::move(buf);
  return Error();
}

Error VerifyExecutable(const std::string& path) {
#if defined(__x86_64__)
  constexpr uint16_t kMachine = 62;  // EM_X86_64
  constexpr unsigned char kClass = 2;
#elif defined(__aarch64__)
  constexpr uint16_t kMachine = 183;  // EM_AARCH64
  constexpr unsigned char kClass = 2;
#elif defined(__i386__)
  constexpr uint16_t kMachine = 3;  // EM_386
  constexpr unsigned char kClass = 1;
#elif defined(__arm__)
  constexpr uint16_t kMachine = 40;  // EM_ARM
  constexpr unsigned char kClass = 1;
#else
#error "unknown processor: add its ELF machine number"
#endif
  const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return OsError("open", path, errno);
  unsigned char header[20] = {};
  const ssize_t n = read(file.get(), header, sizeof header);
  if (n < 0) return OsError("read", path, errno);
  const bool is_elf = n == static_cast<ssize_t>(sizeof header) && header[0] == 0x7f &&
                      header[1] == 'E' && header[2] == 'L' && header[3] == 'F';
  // e_type (offset 16) executable or position-independent; e_machine at offset 18; both
  // little-endian on every processor listed above.
  const uint16_t type = static_cast<uint16_t>(header[16] | header[17] << 8);
  const uint16_t machine = static_cast<uint16_t>(header[18] | header[19] << 8);
  if (!is_elf || header[4] != kClass || header[5] != 1 || (type != 2 && type != 3) ||
      machine != kMachine) {
    return Error(path + " is not an executable for this system");
  }
  return Error();
}

namespace {

// argv for posix_spawn: pointers into `args`, closed by a null.
std::vector<char*> SpawnArgv(const std::vector<std::string>& args) {
  // The pointers refer to the strings in `args`, which must outlive the result and stay unchanged.
  // The program's name is not added, so args[0] must already be argv[0].
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for a child; a signal's end reads as 128 + its number, like a shell's.
Error WaitForExit(pid_t pid, const std::string& program, int& exit_status) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return OsError("wait", program, errno);
  }
  if (WIFEXITED(status)) {
    exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // For example, SIGKILL (9) reads as 137.
    exit_status = 128 + WTERMSIG(status);
  } else {
    exit_status = 1;
  }
  return Error();
}

}  // namespace

// The child reads an empty input and shares this process's output and error streams. There is no
// time limit. An exit status other than zero is still success here; the caller must look at
// exit_status.
Error RunAndWait(const std::string& program, const std::vector<std::string>& args,
                 int& exit_status) {
  std::vector<char*> argv = SpawnArgv(args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not used.
  if (rc != 0) return OsError("fork/exec", program, rc);
  return WaitForExit(pid, program, exit_status);
}

namespace {

// How long one look at the pipe waits before the program's end is checked again.
constexpr int kPollStepMs = 20;

// The process number of the parent of process `pid`, from /proc (its stat file's fourth
// field, after the name in parentheses, which may itself hold blanks and parentheses);
// 0 when it cannot be read.
pid_t ParentOf(const char* pid) {
  std::ifstream stat(std::string("/proc/") + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const size_t name_end = line.rfind(')');
  // ") S PPID ...": the state letter, then the parent.
  if (name_end == std::string::npos || name_end + 4 >= line.size()) return 0;
  const char* first = line.data() + name_end + 4;
  pid_t parent = 0;
  std::from_chars(first, line.data() + line.size(), parent);
  return parent;
}

// Every process whose parent is this program, ended ones not yet reaped included.
std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> children;
  const DirStream proc(opendir("/proc"));
  if (proc == nullptr) return children;
  const pid_t self = getpid();
  while (const dirent* ent = readdir(proc.get())) {
    pid_t pid = 0;
    const char* end = ent->d_name + std::strlen(ent->d_name);
    const auto [stop, ec] = std::from_chars(ent->d_name, end, pid);
    if (ec != std::errc() || stop != end || pid <= 0) continue;
    if (ParentOf(ent->d_name) == self) children.push_back(pid);
  }
  return children;
}

// While a captured run lasts, this program adopts what the run's processes leave behind
// when they end (Linux: a child subreaper), a daemon in a session of its own included,
// which the kill of the run's process group misses.
class Adoption {
 public:
  Adoption() : left_alone_(ChildProcesses()) {
    prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~Adoption() {
    if (was_subreaper_ == 0) prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  Adoption(const Adoption&) = delete;
  Adoption& operator=(const Adoption&) = delete;

  // Kills and reaps every child of this program that was not one before the run began,
  // round after round, as a killed process's own children come to this program in turn,
  // until none is left.
  void EndAdopted() {
    for (;;) {
      std::vector<pid_t> adopted = ChildProcesses();
      std::erase_if(adopted, [&](pid_t pid) {
        return std::find(left_alone_.begin(), left_alone_.end(), pid) != left_alone_.end();
      });
      if (adopted.empty()) return;
      for (const pid_t pid : adopted) {
        // One that cannot be killed is neither waited for nor looked at again.
        if (kill(pid, SIGKILL) != 0) {
          left_alone_.push_back(pid);
          continue;
        }
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
  }

 private:
  std::vector<pid_t> left_alone_;  // the children from before, and the unkillable
  int was_subreaper_ = 0;
};

// A spawned program: its end seen through waitid (leaving it unreaped), its output pipe,
// its process group.
class SpawnedChild final : public CapturedChild {
 public:
  SpawnedChild(const std::string& program, pid_t pid, Fd pipe, std::unique_ptr<Adoption> adoption)
      : program_(program), pid_(pid), pipe_(std::move(pipe)), adoption_(std::move(adoption)) {}

  bool Ended() override {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  size_t Read(char* buffer, size_t size, std::chrono::milliseconds wait) override {
    const int timeout = static_cast<int>(std::min<int64_t>(wait.count(), kPollStepMs));
    if (!pipe_open_) {
      if (timeout > 0) poll(nullptr, 0, timeout);  // only its end is awaited now
      return 0;
    }
    pollfd pfd{pipe_.get(), POLLIN, 0};
    if (poll(&pfd, 1, timeout) <= 0) return 0;
    ssize_t n = 0;
    do {
      n = read(pipe_.get(), buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      pipe_open_ = false;
      return 0;
    }
    return static_cast<size_t>(n);
  }

  // The program is reaped only after its group has been killed, so that its number
  // cannot name another group meanwhile; then whatever left the group goes too.
  Error EndAll() override {
    pipe_.Reset();
    kill(-pid_, SIGKILL);  // the group: the program at the limit, whatever it left behind
    Error err = WaitForExit(pid_, program_, exit_status_);
    adoption_->EndAdopted();
    return err;
  }

  Error ReadExitStatus(int& exit_status) override {
    exit_status = exit_status_;
    return Error();
  }

 private:
  std::string program_;
  pid_t pid_;
  Fd pipe_;
  std::unique_ptr<Adoption> adoption_;
  bool pipe_open_ = true;
  int exit_status_ = -1;
};

}  // namespace

Error StartCaptured(const std::string& program, const std::vector<std::string>& args,
                    std::unique_ptr<CapturedChild>& child) {
  std::vector<char*> argv = SpawnArgv(args);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return OsError("pipe", program, errno);
  Fd reader(pipe_fds[0]);
  const Fd writer(pipe_fds[1]);  // the child's: closed here once it has its copy
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A process group of its own, so that whatever the program starts can be killed with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  auto adoption = std::make_unique<Adoption>();  // before the program can start anything
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return OsError("fork/exec", program, rc);
  child = std::make_unique<SpawnedChild>(program, pid, std::move(reader), std::move(adoption));
  return Error();
}

// A destructor cannot report a failing close; a caller that needs that error must call Close
// first.
OutputFile::~OutputFile() { Close(); }

bool OutputFile::is_open() const { return handle_ >= 0; }

Error OutputFile::Open(const std::string& path, Mode mode) {
  Close();
  int flags = O_WRONLY | O_CLOEXEC;
  switch (mode) {
    case Mode::kCreate: flags |= O_CREAT; break;
    case Mode::kAppend: flags |= O_APPEND; break;
    case Mode::kTruncate: flags |= O_TRUNC; break;
    case Mode::kReplace: flags |= O_CREAT | O_TRUNC; break;
    case Mode::kCreateNew: flags |= O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  Fd file(open(path.c_str(), flags, 0644));
  if (!file.valid()) return OsError("open", path, errno);
  handle_ = file.Release();
  path_ = path;
  return Error();
}

Error OutputFile::SeekToEnd() {
  if (lseek(static_cast<int>(handle_), 0, SEEK_END) < 0) return OsError("seek", path_, errno);
  return Error();
}

// Moves the position and leaves the content, so following writes overwrite from the first byte.
Error OutputFile::SeekToStart() {
  if (lseek(static_cast<int>(handle_), 0, SEEK_SET) < 0) return OsError("seek", path_, errno);
  return Error();
}

// `written` is valid on failure too: if the disk fills after 4096 of 10000 bytes, the error comes
// with 4096.
Error OutputFile::Write(const char* data, size_t size, size_t& written) {
  written = 0;
  while (written < size) {
    ssize_t n = write(static_cast<int>(handle_), data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path_, errno);
    }
    // This ends without an error, so callers should compare `written` with `size`.
    if (n == 0) break;
    written += static_cast<size_t>(n);
  }
  return Error();
}

// Linux hands data to the device per volume (SyncVolume), which batches many files.
Error OutputFile::Flush() { return Error(); }

Error OutputFile::Close() {
  Fd file(static_cast<int>(std::exchange(handle_, -1)));
  if (file.Close() != 0) return OsError("close", path_, errno);
  return Error();
}

namespace {

// Opens the regular file `name` in `dir` for reading. O_NOFOLLOW: a link is refused
// (ELOOP) rather than followed; O_NONBLOCK: a FIFO opens at once and is then refused,
// never read.
Error OpenRegularAt(int dir, const char* name, const std::string& path, Fd& out) {
  Fd file(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    const int err = errno;
    if (err == ELOOP) return Error::Blocked(path + " is a link, not a regular file");
    return OsError("open", path, err);
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error::Blocked(path +
                          (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file"));
  }
  out = std::move(file);
  return Error();
}

// Up to `size` bytes, fewer only at the end of the file.
Error ReadFull(int fd, const std::string& path, char* data, size_t size, size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return Error();
}

// Reads what is left of `in` (read from `from`), handing each piece to `sink`; stops at
// the first error `sink` returns.
template <typename Sink>
Error ReadPieces(int in, const std::string& from, Sink sink) {
  std::vector<char> buffer(kReadPieceBytes);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("read", from, errno);
    if (n == 0) return Error();
    if (Error err = sink(buffer.data(), static_cast<size_t>(n))) return err;
  }
}

}  // namespace

Error ReadSmallFileAt(int dir, const char* name, const std::string& path, size_t limit,
                      std::string& out) {
  out.clear();
  Fd file;
  if (Error err = OpenRegularAt(dir, name, path, file)) return err;
  out.resize(limit + 1);
  size_t got = 0;
  if (Error err = ReadFull(file.get(), path, out.data(), out.size(), got)) {
    out.clear();
    return err;
  }
  out.resize(got);
  return Error();
}

Error ReadFileAt(int dir, const char* name, const std::string& path, bool from_device,
                 const ReadSink& take) {
  Fd file;
  if (Error err = OpenRegularAt(dir, name, path, file)) return err;
  if (from_device) {
    // Written pages go to the device first: only clean pages can be dropped, and the
    // read that follows must find on the device what the cache held.
    if (fdatasync(file.get()) != 0 && errno != EINVAL && errno != ENOSYS) {
      return OsError("sync", path, errno);
    }
    posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
  posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  off_t offset = 0;
  return ReadPieces(file.get(), path, [&](const char* data, size_t size) {
    if (from_device) {
      // What was read leaves the cache again: a later read comes from the device too,
      // and a card's worth of reading evicts nothing else.
      posix_fadvise(file.get(), offset, static_cast<off_t>(size), POSIX_FADV_DONTNEED);
    }
    offset += static_cast<off_t>(size);
    return take(data, size);
  });
}

FileStatus StatusOf(const struct stat& st) {
  FileStatus out;
  if (S_ISREG(st.st_mode)) {
    out.kind = FileStatus::Kind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = FileStatus::Kind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = FileStatus::Kind::kLink;
  } else {
    out.kind = FileStatus::Kind::kOther;
  }
  out.is_directory = S_ISDIR(st.st_mode);
  out.size = static_cast<int64_t>(st.st_size);
  out.links = static_cast<uint64_t>(st.st_nlink);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.file_id = static_cast<uint64_t>(st.st_ino);
  return out;
}

Error SyncVolume(const std::string& path) {
  const Fd volume(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!volume.valid()) return OsError("open", path, errno);
  if (syncfs(volume.get()) != 0) return OsError("sync", path, errno);
  return Error();
}

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Runs parallel to kInterruptSignals. InstallHandler fills it and RemoveHandler reads it, so they
// must be called in that order.
struct sigaction g_previous_actions[std::size(kInterruptSignals)];

std::mutex g_console_mutex;

// Only async-signal-safe calls from here on.
void WriteToStdout(void*, const char* text, size_t left) {
  while (left > 0) {
    const ssize_t n = write(STDOUT_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently, as a signal handler has nowhere to report to.
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void OnInterruptSignal(int signal_number) {
  const int interrupted_errno = errno;  // the code it returns to may still read it
  RemoveHeldLockFiles();
  if (notice::AnyArmed()) {
    notice::Write(WriteToStdout, nullptr);
    _exit(128 + signal_number);
  }
  // Only a lock was held: the signal ends the process as it would have without us, once
  // this handler returns.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  errno = interrupted_errno;
}

// The handler stays while an interrupt notice is armed or a lock is held.
std::mutex g_handler_mutex;
size_t g_handler_users = 0;

void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = OnInterruptSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : kInterruptSignals) sigaddset(&action.sa_mask, sig);
  for (size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    sigaction(kInterruptSignals[i], nullptr, &g_previous_actions[i]);
    // A signal the process was told to ignore (nohup) stays ignored.
    if (g_previous_actions[i].sa_handler == SIG_IGN) continue;
    sigaction(kInterruptSignals[i], &action, nullptr);
  }
}

void AddHandlerUser() {
  std::lock_guard lock(g_handler_mutex);
  if (g_handler_users++ == 0) InstallInterruptHandler();
}

void DropHandlerUser() {
  std::lock_guard lock(g_handler_mutex);
  if (--g_handler_users > 0) return;
  for (size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    sigaction(kInterruptSignals[i], &g_previous_actions[i], nullptr);
  }
}

}  // namespace

// A write of one piece reaches a pipe or terminal whole; the interrupt notice, written
// from a signal handler, cannot take the lock, but it comes between two writes, never
// inside one.
void WriteStdout(std::string_view text) {
  // Held across the whole loop, so a text that needs several writes is not mixed with another
  // thread's.
  std::lock_guard lock(g_console_mutex);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void notice::InstallHandler() { AddHandlerUser(); }

void notice::RemoveHandler() { DropHandlerUser(); }

namespace {

// The 64-bit result covers about 292 years either side of 1970.
int64_t Nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

timespec Timespec(int64_t ns) {
  timespec time{};
  time.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  time.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, but tv_nsec must lie between 0 and 999999999. For -1 ns the
  // parts are 0 and -1, which become -1 s and 999999999 ns.
  if (time.tv_nsec < 0) {
    time.tv_nsec += 1'000'000'000;
    --time.tv_sec;
  }
  return time;
}

// Copies what is left of `in` (read from `from`) to `out` (written to `to`), handing
// `copied` each piece once it is written.
Error CopyContents(int in, const std::string& from, int out, const std::string& to,
                   const ReadSink& copied) {
  return ReadPieces(in, from, [&](const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      const ssize_t w = write(out, data + done, size - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return OsError("write", to, errno);
      done += static_cast<size_t>(w);
    }
    return copied ? copied(data, size) : Error();
  });
}

}  // namespace

// Without follow_link a link is described itself, and kLink can appear in that case alone.
Error StatPath(const std::string& path, bool follow_link, PathStatus& out) {
  struct stat st {};
  if ((follow_link ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
    return OsError(follow_link ? "stat" : "lstat", path, errno);
  }
  out.type = S_ISREG(st.st_mode)   ? PathStatus::Type::kRegular
             : S_ISDIR(st.st_mode) ? PathStatus::Type::kDirectory
             : S_ISLNK(st.st_mode) ? PathStatus::Type::kLink
                                   : PathStatus::Type::kOther;
  out.size = static_cast<int64_t>(st.st_size);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.file_id = static_cast<uint64_t>(st.st_ino);
  out.mtime_ns = Nanoseconds(st.st_mtim);
  // Keeps the permission, set-id and sticky bits and drops the file type.
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  return Error();
}

Error MakeHardLink(const std::string& existing, const std::string& link) {
  // The :: is needed because the parameter `link` hides the function. An existing target is not
  // replaced: the call fails with EEXIST.
  if (::link(existing.c_str(), link.c_str()) != 0) return OsError2("link", existing, link, errno);
  return Error();
}

Error CopyFileWithTime(const std::string& from, const std::string& to, int64_t mtime_ns,
                       const ReadSink& copied) {
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return OsError("open", from, errno);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return OsError("stat", from, errno);
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return OsError("open", to, errno);
  Error result = CopyContents(in.get(), from, out.get(), to, copied);
  in.Reset();
  if (out.Close() != 0 && result.ok()) result = OsError("close", to, errno);
  if (result.ok() && chmod(to.c_str(), st.st_mode & 07777) != 0) {
    result = OsError("chmod", to, errno);
  }
  const timespec times[2] = {Timespec(mtime_ns), Timespec(mtime_ns)};
  if (result.ok() && utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    result = OsError("chtimes", to, errno);
  }
  if (result) unlink(to.c_str());
  return result;
}

Error ResolvePath(const std::string& path, std::string& out) {
  // With a null buffer realpath allocates the result with malloc, so it must be released with free
  // after the copy.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return OsError("realpath", path, errno);
  out = resolved;
  std::free(resolved);
  return Error();
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  IpAddress address;
  in_addr v4{};
  if (inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
    address.v4 = true;
    address.bytes[10] = address.bytes[11] = 0xff;
    std::memcpy(&address.bytes[12], &v4, sizeof v4);
    return address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, terminated.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(address.bytes.data(), &v6, sizeof v6);
  return address;
}

}  // namespace korval::platform
