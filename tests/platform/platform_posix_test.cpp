// The POSIX implementation of the platform interface, against a real temporary directory
// and real child processes (/bin/sh).
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/temp_dir.h"
#include "platform/platform.h"

namespace korval::platform {
namespace {

namespace fs = std::filesystem;

class PosixTest : public ::testing::Test {
 protected:
  // An empty name gives the directory itself with a trailing slash, which some tests use to name
  // the whole directory.
  std::string At(const std::string& name) const { return dir_.path() + "/" + name; }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(At(name), std::ios::binary) << content;
  }

 private:
  korval::testing::TempDir dir_;
};

// The iterator's own descriptor on /proc/self/fd is counted as well. It is there in both counts
// that are compared, so it cancels out.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Every call that opens a descriptor closes it again, on success and on each failure.
TEST_F(PosixTest, NoCallLeavesADescriptorOpen) {
  Write("file", "0123456789");
  fs::create_directory(At("dir"));
  fs::create_symlink(At("file"), At("link"));
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0644), 0);
  // Counted after the files are set up, so that whatever differs at the end comes from the calls
  // in between.
  const size_t before = OpenDescriptors();

  std::vector<DirEntry> entries;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the call succeeded
  // and EXPECT_TRUE that it failed.
  EXPECT_FALSE(ListDirectory(At(""), entries));
  EXPECT_TRUE(ListDirectory(At("missing"), entries));
  std::string text;
  // The results are ignored here, since only the descriptors matter. The names cover a file longer
  // than the limit, a link, a directory, a FIFO and a missing path.
  for (const char* name : {"file", "link", "dir", "fifo", "missing"})
    ReadSmallFile(At(name), 4, text);
  {
    // The block ends the life of these locks before the final count; a lock that is still held
    // would otherwise add its descriptor.
    bool busy = false;
    FileLock held;
    EXPECT_FALSE(held.TryLock(At(".lock"), busy));
    FileLock second;
    EXPECT_FALSE(second.TryLock(At(".lock"), busy));
    EXPECT_TRUE(busy);
    FileLock through_link;
    EXPECT_TRUE(through_link.TryLock(At("link"), busy));
    FileLock on_fifo;
    EXPECT_TRUE(on_fifo.TryLock(At("fifo"), busy));
  }
  // This path leads to the running test program, an executable that is sure to exist.
  EXPECT_FALSE(VerifyExecutable("/proc/self/exe"));
  EXPECT_TRUE(VerifyExecutable(At("file")));
  EXPECT_TRUE(VerifyExecutable(At("missing")));
  EXPECT_FALSE(SyncVolume(At("")));
  EXPECT_TRUE(SyncVolume(At("missing")));
  EXPECT_FALSE(CopyFileWithTime(At("file"), At("copy"), 0));
  // The two failures lie on different sides: here the source cannot be read, and in the next call
  // the destination's directory is missing.
  EXPECT_TRUE(CopyFileWithTime(At("dir"), At("copy of dir"), 0));
  EXPECT_TRUE(CopyFileWithTime(At("file"), At("missing/copy"), 0));
  for (const char* name : {"file", "dir", "missing"}) {
    ReadFileThrough(At(name), false, [](auto, auto) { return Error(); });
  }
  {
    // One object is opened three times with no Close in between: a new file, a refused open of an
    // existing one, then an append. Whatever it still holds has to be given up by the end of the
    // block.
    OutputFile out;
    EXPECT_FALSE(out.Open(At("out"), OutputFile::Mode::kCreateNew));
    EXPECT_TRUE(out.Open(At("file"), OutputFile::Mode::kCreateNew));
    EXPECT_FALSE(out.Open(At("out"), OutputFile::Mode::kAppend));
  }
  std::string output;
  int status = 0;
  EXPECT_FALSE(RunCaptured("/bin/sh", {"sh", "-c", "echo hi"}, std::chrono::seconds(60), 100,
                           output, status));
  EXPECT_TRUE(
      RunCaptured(At("missing"), {"missing"}, std::chrono::seconds(60), 100, output, status));

  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(PosixTest, SmallFilesAreReadOnlyWhenRegular) {
  Write("file", "0123456789");
  fs::create_directory(At("dir"));
  fs::create_symlink(At("file"), At("link"));
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0644), 0);
  std::string text;
  ASSERT_FALSE(ReadSmallFile(At("file"), 100, text));
  EXPECT_EQ(text, "0123456789");
  // A caller detects a file that is too long by a result longer than its limit: with limit 4, the
  // ten-byte file yields five bytes.
  ASSERT_FALSE(ReadSmallFile(At("file"), 4, text));
  EXPECT_EQ(text, "01234") << "one byte past the limit shows a longer file";

  struct Case {
    const char* name;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"link", At("link") + " is a link, not a regular file"},
      {"dir", At("dir") + " is a directory"},
      {"fifo", At("fifo") + " is not a regular file"},  // and never waited on
  };
  for (const Case& c : refused) {
    // The text still holds "01234" from the read above when the loop begins, so the empty result
    // shows that a refused read clears it.
    const Error err = ReadSmallFile(At(c.name), 100, text);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_FALSE(err.IsNotFound()) << c.name;
    EXPECT_EQ(text, "") << c.name;
  }
  // Only the missing path counts as not found; the refused kinds above exist and must not be taken
  // for absent.
  EXPECT_TRUE(ReadSmallFile(At("missing"), 100, text).IsNotFound());
}

TEST_F(PosixTest, LockIsHeldOnceAtATimeAndDroppedWithItsOwner) {
  // It starts as true so that the first TryLock has to set it to false itself.
  bool busy = true;
  auto first = std::make_unique<FileLock>();
  ASSERT_FALSE(first->TryLock(At(".lock"), busy));
  EXPECT_FALSE(busy);
  {
    // Both locks belong to one process, so the refusal has to work between lock objects and not
    // merely between processes. A lock held elsewhere is reported through busy, not as an error.
    FileLock second;
    ASSERT_FALSE(second.TryLock(At(".lock"), busy));
    EXPECT_TRUE(busy);
  }
  first.reset();
  FileLock third;
  ASSERT_FALSE(third.TryLock(At(".lock"), busy));
  EXPECT_FALSE(busy) << "free again once the holder has gone";

  fs::create_symlink(At(".lock"), At("link"));
  FileLock through_link;
  EXPECT_EQ(through_link.TryLock(At("link"), busy).text(),
            At("link") + " is a link, not a lock file");
}

TEST_F(PosixTest, LockFileGoesWithTheLockThatHoldsIt) {
  bool busy = false;
  auto first = std::make_unique<FileLock>();
  ASSERT_FALSE(first->TryLock(At(".lock"), busy));
  {
    // The refused lock is destroyed at the end of this block while the first still holds the file,
    // and its destructor must leave that file alone.
    FileLock second;
    ASSERT_FALSE(second.TryLock(At(".lock"), busy));
    ASSERT_TRUE(busy);
  }
  EXPECT_TRUE(fs::exists(At(".lock"))) << "one refused takes nothing away";
  first.reset();
  EXPECT_FALSE(fs::exists(At(".lock")));

  if (geteuid() == 0) return;  // root writes into a read-only folder all the same
  fs::create_directory(At("read-only"));
  Write("read-only/.lock", "");
  // Without write permission on the folder no file in it can be created or removed, so the lock
  // has to make do with the existing file and leave it behind.
  ASSERT_EQ(chmod(At("read-only").c_str(), 0555), 0);
  {
    FileLock on_read_only;
    EXPECT_FALSE(on_read_only.TryLock(At("read-only/.lock"), busy));
    FileLock again;
    EXPECT_FALSE(again.TryLock(At("read-only/.lock"), busy));
    EXPECT_TRUE(busy) << "a lock file left by an earlier run is locked all the same";
  }
  EXPECT_TRUE(fs::exists(At("read-only/.lock")));
  // Write permission is needed again before the file in this folder can be deleted.
  chmod(At("read-only").c_str(), 0755);
}

// Each holder removes its file while holding it, and whoever locked a file that has
// meanwhile been removed tries again: at no time do two holders hold a lock.
TEST_F(PosixTest, LockTakenAndReleasedByManyAtOnceIsNeverHeldTwice) {
  // The first counter is the number of holders now, the second its highest value so far, and the
  // third the number of successful locks.
  std::atomic<int> holders{0};
  std::atomic<int> most_holders{0};
  std::atomic<int> taken{0};
  const auto take_and_release = [&] {
    for (int i = 0; i < 2000; ++i) {
      FileLock lock;
      bool busy = false;
      // A busy or failed attempt is skipped without a retry, so of the 8000 attempts of the four
      // threads many may take nothing. The check that some were taken keeps the test from passing
      // idly.
      if (lock.TryLock(At(".lock"), busy) || busy) continue;
      const int now = ++holders;
      int most = most_holders.load();
      // This raises the maximum without a mutex. A failed exchange reloads most, and the loop ends
      // once the stored maximum is at least now.
      while (now > most && !most_holders.compare_exchange_weak(most, now)) {
      }
      ++taken;
      // Giving up the processor while holding the lock gives the other threads a chance to collide
      // with it.
      std::this_thread::yield();
      // The count drops before the lock's destructor runs at the end of the iteration. In the
      // other order the next holder could be counted together with this one, and the test would
      // fail without a fault in the lock.
      --holders;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(take_and_release);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most_holders.load(), 1);
  EXPECT_GT(taken.load(), 0);
  EXPECT_FALSE(fs::exists(At(".lock")));
}

// A lock held when the process ends by its exit or by an interrupt takes its file with
// it; the process ends as it would have without a lock (a signal's end stays one).
TEST_F(PosixTest, LockFileGoesWhenTheProcessEnds) {
  struct Case {
    const char* how;
    int signal_number;  // 0: std::exit(3)
  };
  const std::vector<Case> cases = {
      {"exit", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  for (const Case& c : cases) {
    // Through this pipe the child tells the parent that it holds the lock, so a signal is not sent
    // too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      FileLock lock;
      bool busy = false;
      // Status 99 sets a lock that could not be taken apart from the expected status 3, and _exit
      // skips the exit handlers copied from the test process.
      if (lock.TryLock(At(".lock"), busy) || busy) _exit(99);
      // std::exit does not destroy local objects, so the destructor of this lock does not run; the
      // file has to be removed by something that runs at exit.
      if (c.signal_number == 0) std::exit(3);
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of blocking forever.
    close(ready[1]);
    char byte = 0;
    if (c.signal_number != 0) {
      ASSERT_EQ(read(ready[0], &byte, 1), 1) << c.how;
      EXPECT_TRUE(fs::exists(At(".lock"))) << c.how;
      kill(pid, c.signal_number);
    }
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.signal_number == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << c.how << ": " << status;
    } else {
      // A handler that cleaned up and then called exit would show as a normal exit here. The
      // process has to end by the signal itself.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number)
          << c.how << ": " << status;
    }
    EXPECT_FALSE(fs::exists(At(".lock"))) << c.how;
  }
}

TEST_F(PosixTest, CopyKeepsBitsAndTimeAndAFailedOneLeavesNothing) {
  Write("file", "content");
  ASSERT_EQ(chmod(At("file").c_str(), 0640), 0);
  // The fraction of 123456789 ns shows a copy that keeps only whole seconds or microseconds.
  const int64_t mtime_ns = 1'600'000'000'123'456'789;
  ASSERT_FALSE(CopyFileWithTime(At("file"), At("copy"), mtime_ns));
  PathStatus st;
  ASSERT_FALSE(StatPath(At("copy"), false, st));
  EXPECT_EQ(st.size, 7);
  EXPECT_EQ(st.mode, 0640u);
  EXPECT_EQ(st.mtime_ns, mtime_ns);

  fs::create_directory(At("dir"));
  const Error err = CopyFileWithTime(At("dir"), At("copy of dir"), mtime_ns);
  EXPECT_EQ(err.text(), "read " + At("dir") + ": is a directory");
  // The destination must not remain, not even as an empty file, when the source cannot be read.
  EXPECT_FALSE(fs::exists(At("copy of dir")));
}

// A copy and a read hand over every byte once and in order, a large file in more than one
// piece, an empty one in none; a read of what cannot be read names it.
TEST_F(PosixTest, CopyAndReadHandOverEveryByteInOrder) {
  std::string bytes((size_t{3} << 20) + 12345, '\0');
  // The second term changes the pattern every 4099 bytes, so blocks of a usual power-of-two size
  // that were swapped or repeated do not match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4099);
  Write("big", bytes);
  Write("empty", "");
  std::string copied;
  size_t pieces = 0;
  ASSERT_FALSE(CopyFileWithTime(At("big"), At("copy"), 0, [&](const char* data, size_t size) {
    copied.append(data, size);
    ++pieces;
    return Error();
  }));
  EXPECT_TRUE(copied == bytes);
  EXPECT_GT(pieces, 1u);

  // The first name is the file that the copy above wrote, so this checks the bytes on disk and not
  // just those handed to the callback.
  for (const char* name : {"copy", "empty"}) {
    std::string read;
    pieces = 0;
    ASSERT_FALSE(ReadFileThrough(At(name), false, [&](const char* data, size_t size) {
      read.append(data, size);
      ++pieces;
      return Error();
    })) << name;
    // The conversion to std::string makes this compare characters and not pointers.
    EXPECT_TRUE(read == (name == std::string("empty") ? "" : bytes)) << name;
    EXPECT_EQ(pieces > 0, !read.empty()) << name;
  }

  fs::create_directory(At("dir"));
  const auto ignore = [](const char*, size_t) { return Error(); };
  EXPECT_EQ(ReadFileThrough(At("dir"), false, ignore).text(), At("dir") + " is a directory");
  EXPECT_EQ(ReadFileThrough(At("missing"), false, ignore).text(),
            "open " + At("missing") + ": no such file or directory");
}

// The state letter of a process in /proc ('Z': ended, not yet reaped), or 0 when gone.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The program name stands in parentheses and may itself contain blanks or a ')', so the last one
  // is sought. In "12 (sh) S 1" it is at index 6 and the state letter two further, at 8.
  const size_t end_of_name = line.rfind(')');
  return end_of_name + 2 < line.size() ? line[end_of_name + 2] : 0;
}

TEST(PosixProcessTest, CapturedRunReportsStatusAndKeepsOutputUpToTheLimit) {
  struct Case {
    const char* script;
    size_t output_limit;
    std::string output;
    int status;
  };
  // A program ended by a signal is reported in the shell's way as 128 plus the signal number, so
  // SIGKILL gives 137. The last script shows that stderr is not captured.
  const std::vector<Case> cases = {
      {"printf 'line\\nend\\r'; exit 3", 100, "line\nend\r", 3},
      // Far more than a pipe holds: the rest is read and dropped, the program never stalls.
      {"head -c 300000 /dev/zero; exit 0", 1000, std::string(1000, '\0'), 0},
      {"echo gone; kill -9 $$", 100, "gone\n", 128 + SIGKILL},
      {"echo to stderr >&2; read line; echo \"[$line]\"", 100, "[]\n", 0},  // stdin is empty
  };
  for (const Case& c : cases) {
    std::string output;
    int status = -1;
    ASSERT_FALSE(RunCaptured("/bin/sh", {"sh", "-c", c.script}, std::chrono::seconds(60),
                             c.output_limit, output, status))
        << c.script;
    EXPECT_EQ(output, c.output) << c.script;
    EXPECT_EQ(status, c.status) << c.script;
  }
}

TEST(PosixProcessTest, CapturedRunIsKilledAtItsLimit) {
  std::string output;
  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  // With exec the sleep takes over the shell's process, so the program that was started is itself
  // the one to be killed. What it printed before that is still returned.
  const Error err = RunCaptured("/bin/sh", {"sh", "-c", "echo started; exec sleep 30"},
                                std::chrono::milliseconds(300), 100, output, status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The limit is given in whole seconds, so 300 ms reads as 0.
  EXPECT_EQ(err.text(), "/bin/sh did not finish within 0 s");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(output, "started\n");
}

// A child that the program leaves behind, holding its output open, neither keeps the run
// waiting nor outlives it.
TEST(PosixProcessTest, CapturedRunEndsWhateverItStarted) {
  std::string output;
  int status = -1;
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output, so waiting for its end of file would take 30
  // seconds. The shell prints the sleep's process number, which is then looked up.
  ASSERT_FALSE(RunCaptured("/bin/sh", {"sh", "-c", "sleep 30 & echo $!"}, std::chrono::seconds(20),
                           100, output, status));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(status, 0);
  const pid_t left = static_cast<pid_t>(std::stol(output));
  char state = ProcessState(left);
  // The kill may take effect a little after the return, so the state is polled for up to 5
  // seconds. An ended child that nobody has reaped yet is accepted too.
  for (int i = 0; i < 100 && state != 0 && state != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = ProcessState(left);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << "the child still runs: state " << state;
}

// A daemon in a session of its own, which the kill of the run's group misses, is gone
// and reaped when the run returns, whether the program ended or was killed at its limit,
// and one that keeps writing to the output does not hold the run past its limit.
TEST_F(PosixTest, CapturedRunEndsADaemonInASessionOfItsOwn) {
  // The script goes on only once the process number is in the file; otherwise it could end before
  // the daemon had left its group.
  const std::string wait_for_pid = "; while [ ! -s " + At("pid") + " ]; do sleep 0.05; done";
  // The subshell ends at once and orphans what it started, and setsid moves that into a new
  // session and group. The number recorded is that of the sleep.
  const std::string sleeper =
      "( setsid sh -c 'sleep 60 & echo $! > " + At("pid") + "' & )" + wait_for_pid;
  // Here exec keeps the process number, so the one recorded by the shell is that of the endless
  // writer, which still holds the captured output.
  const std::string writer =
      "( setsid sh -c 'echo $$ > " + At("pid") + "; exec yes' & )" + wait_for_pid;
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds limit;
    bool in_time;
  };
  const std::vector<Case> cases = {
      {"ended at once", sleeper + "; exit 0", std::chrono::seconds(20), true},
      {"killed at its limit", sleeper + "; exec sleep 60", std::chrono::seconds(2), false},
      {"left writing", writer + "; exit 0", std::chrono::seconds(2), true},
  };
  for (const Case& c : cases) {
    // A file left by the previous case would end the script's wait at once and name the wrong
    // process.
    fs::remove(At("pid"));
    std::string output;
    int status = -1;
    const auto start = std::chrono::steady_clock::now();
    const Error err = RunCaptured("/bin/sh", {"sh", "-c", c.script}, c.limit, 100, output, status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + std::chrono::seconds(5))
        << c.name;
    EXPECT_EQ(err.ok(), c.in_time) << c.name << ": " << err.text();
    std::string pid_text;
    ASSERT_FALSE(ReadSmallFile(At("pid"), 20, pid_text)) << c.name;
    const pid_t daemon = static_cast<pid_t>(std::stol(pid_text));
    // Signal 0 only asks whether the process exists. It also succeeds for one that has ended but
    // is not reaped, so a failure with ESRCH proves both.
    const int alive = kill(daemon, 0);
    // Saved at once, because the checks that follow may change errno.
    const int err_no = errno;
    EXPECT_EQ(alive, -1) << c.name << ": the daemon still runs, or is unreaped";
    EXPECT_EQ(err_no, ESRCH) << c.name;
    int subreaper = -1;
    // While this setting is on, orphaned descendants are handed to this process. It has to be off
    // again after the run, or later orphans would be adopted too.
    ASSERT_EQ(prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
    EXPECT_EQ(subreaper, 0) << c.name << ": the adoption outlived the run";
  }
}

TEST(PosixProcessTest, CapturedRunThatCannotStartSaysWhy) {
  const std::string missing = "/nonexistent-korval-dir/program";
  // Both results start with values that a failed start must overwrite: the text is cleared and the
  // status becomes -1, so nothing from an earlier run can be mistaken for this one's.
  std::string output = "stale";
  int status = 0;
  const Error err = RunCaptured(missing, {missing}, std::chrono::seconds(60), 100, output, status);
  EXPECT_EQ(err.text(), "fork/exec " + missing + ": no such file or directory");
  EXPECT_EQ(output, "");
  EXPECT_EQ(status, -1);
}

}  // namespace
}  // namespace korval::platform
