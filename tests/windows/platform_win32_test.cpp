// The Windows implementation of the platform interface, against the real file system and
// real child processes. The program starts copies of itself as children: with
// "--echo-args" it writes the arguments it received, each followed by a NUL byte.
#include <windows.h>
#include <winioctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/win32_text.h"

namespace korval::platform {
namespace {

using ::testing::StartsWith;

// Error tests as true on failure, so EXPECT_FALSE around a platform call means that the call
// succeeded, here and in all the tests below. A failure is only recorded: the caller goes on with
// whatever path was set.
std::string SelfPath() {
  std::string path;
  EXPECT_FALSE(ExecutablePath(path));
  return path;
}

// A free drive letter mapped to a folder for the life of the object, like a card reader's
// drive. Windows maps it with DefineDosDeviceW; Wine answers that call with success but
// maps nothing, and links the letter to the folder's host path through its mount manager.
class MappedDrive {
 public:
  // Searches downwards from P: with P and O in use it takes N. When no mapping can be had or
  // proved, drive_ stays or becomes empty, and callers test for that instead of catching an error.
  explicit MappedDrive(const std::string& folder) {
    const DWORD drives = GetLogicalDrives();
    char letter = 'P';
    while (letter > 'D' && (drives & (1u << (letter - 'A')))) --letter;
    // The search stops at D whether or not D is free, so the letter it ended on has to be tested
    // once more. Returning here leaves drive_ empty and nothing to unmap.
    if (drives & (1u << (letter - 'A'))) return;
    const std::string drive = std::string(1, letter) + ":";
    // The Wine route has to come first. If it fails there, DefineDosDeviceW still reports success,
    // and only the marker check below finds out.
    if (MapOnWine(letter, folder) ||
        DefineDosDeviceW(0, Wide(drive).c_str(), Wide(folder).c_str())) {
      // Set before the mapping is proved, because Unmap does nothing while drive_ is empty and
      // could not take back a letter that maps nowhere.
      drive_ = drive;
    }
    // Mapped when a file made in the folder shows on the drive.
    const std::string marker = folder + "\\.mapped";
    CloseHandle(
        CreateFileW(Wide(marker).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    // Looks for the marker through the letter, though it was made through the folder's own path,
    // so only a working mapping can find it.
    const bool seen = !drive_.empty() && GetFileAttributesW(Wide(drive_ + "\\.mapped").c_str()) !=
                                             INVALID_FILE_ATTRIBUTES;
    // Deleted by its folder path, which works whether or not the drive does. The folder must be
    // empty again, since a test lists the drive root and expects no entries.
    DeleteFileW(Wide(marker).c_str());
    if (!seen) Unmap();
  }
  // A MappedDrive local to a test body ends before TearDown runs, so the letter is released before
  // its folder is removed.
  ~MappedDrive() { Unmap(); }
  // A copy would hold the same letter, and the first of the two to be destroyed would unmap it
  // under the other.
  MappedDrive(const MappedDrive&) = delete;
  MappedDrive& operator=(const MappedDrive&) = delete;

  // "P:", or "" when no drive could be mapped.
  const std::string& drive() const { return drive_; }

 private:
  // Wine's mount manager request that defines a drive (a Wine extension).
  struct WineUnixDrive {
    // Counts the whole request in bytes: this struct plus the path text that follows it. The
    // offsets below are counted from the start of the struct, and 0 means that no such text is
    // sent.
    ULONG size;
    ULONG type;
    ULONG fs_type;
    DWORD serial;
    ULONGLONG unix_dev;
    WCHAR letter;
    USHORT mount_point_offset;
    USHORT device_offset;
    USHORT label_offset;
  };
  static constexpr DWORD kDefineUnixDrive =
      CTL_CODE('m', 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);

  using UnixFileName = char*(CDECL*)(const wchar_t*);

  // Looked up at run time because only Wine exports the function. On Windows the result is null,
  // which sends the constructor on to DefineDosDeviceW. The step through void* keeps compilers
  // from warning about a cast between unlike function types.
  static UnixFileName WineUnixFileName() {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
                                   GetProcAddress(kernel, "wine_get_unix_file_name")));
  }

  // Defines the letter, or removes it when `host_path` is empty.
  static bool WineDefine(char letter, const std::string& host_path) {
    // Struct, path and a closing NUL in one zero-filled buffer. The struct takes 32 bytes, so a
    // host path of 6 bytes gives 32 + 6 + 1 = 39, and the last zero ends the path.
    std::string request(sizeof(WineUnixDrive) + host_path.size() + 1, '\0');
    WineUnixDrive drive{};
    // A removal sends the bare struct with a path offset of 0, so the spare NUL in the buffer is
    // not counted. It is this size, not request.size(), that goes to DeviceIoControl.
    drive.size = static_cast<ULONG>(host_path.empty() ? sizeof drive : request.size());
    drive.type = DRIVE_FIXED;
    drive.letter = static_cast<WCHAR>(letter);
    drive.mount_point_offset = host_path.empty() ? 0 : static_cast<USHORT>(sizeof drive);
    // Copied in as bytes, so the string's buffer never has to be treated as a WineUnixDrive
    // object.
    std::memcpy(request.data(), &drive, sizeof drive);
    std::memcpy(request.data() + sizeof drive, host_path.c_str(), host_path.size());
    // The control code asks for read and write access, so the manager must be opened with both.
    HANDLE manager =
        CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (manager == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const bool ok = DeviceIoControl(manager, kDefineUnixDrive, request.data(), drive.size, nullptr,
                                    0, &returned, nullptr);
    CloseHandle(manager);
    return ok;
  }

  // Returns false on Windows and on any failure under Wine. The result also goes into on_wine_, so
  // that Unmap removes the letter by the same route that defined it.
  bool MapOnWine(char letter, const std::string& folder) {
    const UnixFileName unix_file_name = WineUnixFileName();
    if (unix_file_name == nullptr) return false;
    char* host = unix_file_name(Wide(folder).c_str());
    if (host == nullptr) return false;
    // The host path comes in a buffer from the process heap that the caller must free, so it is
    // copied before HeapFree.
    const std::string host_path = host;
    HeapFree(GetProcessHeap(), 0, host);
    on_wine_ = WineDefine(letter, host_path);
    return on_wine_;
  }

  // May run twice, from the constructor after a failed check and again from the destructor.
  // Clearing drive_ makes the second call do nothing.
  void Unmap() {
    if (drive_.empty()) return;
    if (on_wine_) {
      WineDefine(drive_[0], "");
    } else {
      // With the remove flag and no target, Windows drops the latest definition of the letter.
      DefineDosDeviceW(DDD_REMOVE_DEFINITION, Wide(drive_).c_str(), nullptr);
    }
    drive_.clear();
  }

  std::string drive_;
  bool on_wine_ = false;
};

// A fresh directory under the system's temporary folder, with a drive prefix
// ("C:\users\...\Temp\korval-...\"), removed afterwards.
class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns a path that ends in a backslash, so none is added. The process id keeps
    // runs at the same time apart, and the test name keeps the tests of one run apart.
    root_ = Utf8(temp) + "korval-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(CreateDirectoryW(Wide(root_).c_str(), nullptr)) << root_;
  }
  void TearDown() override { RemoveTree(root_); }

  // Deletes as much as it can and reports nothing. A directory that cannot be listed is still
  // passed to RemoveDirectoryW, which succeeds only if it is empty.
  static void RemoveTree(const std::string& path) {
    std::vector<DirEntry> entries;
    if (!ListDirectory(path, entries)) {
      for (const DirEntry& entry : entries) {
        const std::string child = path + "\\" + entry.name;
        // DeleteFileW refuses a file with the read-only attribute, and several tests leave such
        // files behind.
        SetFileAttributesW(Wide(child).c_str(), FILE_ATTRIBUTE_NORMAL);
        // A link to a directory is listed with is_directory false, so the recursion does not enter
        // it and delete what it points to.
        if (entry.is_directory) {
          RemoveTree(child);
        } else if (!DeleteFileW(Wide(child).c_str())) {
          // DeleteFileW also fails on a link to a directory. RemoveDirectoryW removes the link
          // itself and leaves its target alone.
          RemoveDirectoryW(Wide(child).c_str());
        }
      }
    }
    RemoveDirectoryW(Wide(path).c_str());
  }

  std::string At(const std::string& relative) const { return root_ + "\\" + relative; }

  // An ASSERT leaves only this helper, not the test that called it. The test then carries on
  // without the file, so the first failure reported is the one to look at.
  void Write(const std::string& relative, const std::string& content) {
    OutputFile file;
    ASSERT_FALSE(file.Open(At(relative), OutputFile::Mode::kReplace));
    size_t written = 0;
    ASSERT_FALSE(file.Write(content.data(), content.size(), written));
    ASSERT_EQ(written, content.size());
  }

  // Reads through the standard library and not the platform code, so it checks OutputFile
  // independently. Binary mode keeps line ends as they are, and a file that cannot be opened reads
  // as an empty string.
  std::string Read(const std::string& relative) {
    std::ifstream in(std::filesystem::path(Wide(At(relative))), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
};

TEST_F(Win32Test, ListingSortsByBytesAndKeepsUtf8Names) {
  for (const char* name : {"zeta", "日本", "B.rbf", "é", "a.rbf", "_x"}) Write(name, "x");
  ASSERT_TRUE(CreateDirectoryW(Wide(At("Games")).c_str(), nullptr));
  ASSERT_FALSE(SetFileTimes(At("a.rbf"), 1700000000));
  std::vector<DirEntry> entries;
  ASSERT_FALSE(ListDirectory(root_, entries));
  std::vector<std::string> names;
  for (const DirEntry& entry : entries) names.push_back(entry.name);
  // The order is by UTF-8 byte: B is 0x42, G 0x47, _ 0x5F, a 0x61, z 0x7A, é starts with 0xC3 and
  // 日 with 0xE6. An order that ignores case would put a.rbf before B.rbf.
  EXPECT_EQ(names,
            (std::vector<std::string>{"B.rbf", "Games", "_x", "a.rbf", "zeta", "é", "日本"}));
  EXPECT_TRUE(entries[1].is_directory);
  EXPECT_FALSE(entries[0].is_directory);
  EXPECT_EQ(entries[3].mtime, 1700000000);
}

TEST_F(Win32Test, ListingDoesNotFollowLinks) {
  ASSERT_TRUE(CreateDirectoryW(Wide(At("games")).c_str(), nullptr));
  if (!CreateSymbolicLinkW(
          Wide(At("link")).c_str(), Wide(At("games")).c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      GetFileAttributesW(Wide(At("link")).c_str()) == INVALID_FILE_ATTRIBUTES) {
    // Wine answers success without making one; the end-to-end sync test lists a link
    // made on the host's side of the Z: drive instead.
    GTEST_SKIP() << "this system does not let us create a link";
  }
  std::vector<DirEntry> entries;
  ASSERT_FALSE(ListDirectory(root_, entries));
  ASSERT_EQ(entries.size(), 2u);
  // By byte order "games" comes first, so entry 1 is the link. It must not count as a directory,
  // or code that walks a tree, such as RemoveTree, would follow it.
  EXPECT_EQ(entries[1].name, "link");
  EXPECT_FALSE(entries[1].is_directory);
  FileStatus status;
  ASSERT_FALSE(Stat(At("link"), status));  // status follows it
  EXPECT_TRUE(status.is_directory);
}

TEST_F(Win32Test, ListingAMissingDirectoryNamesThePath) {
  std::vector<DirEntry> entries;
  const Error err = ListDirectory(At("gone"), entries);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("open " + At("gone") + ": "));
  EXPECT_TRUE(err.IsNotFound());
}

TEST_F(Win32Test, AnEmptyDirectoryListsAsEmptyADriveRootToo) {
  ASSERT_TRUE(CreateDirectoryW(Wide(At("empty")).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(Wide(At("card")).c_str(), nullptr));
  Write("plain", "x");
  // Put into the vector before each listing, so that an empty result proves ListDirectory cleared
  // it and did not merely add nothing.
  const DirEntry stale{"stale", false, 0};
  std::vector<DirEntry> entries = {stale};
  ASSERT_FALSE(ListDirectory(At("empty"), entries));
  EXPECT_TRUE(entries.empty());
  // A plain file is no empty directory.
  entries = {stale};
  const Error err = ListDirectory(At("plain"), entries);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("open " + At("plain") + ": "));
  // The old entries must go on failure too, or a caller that overlooks the error would work with
  // another directory's names.
  EXPECT_TRUE(entries.empty());

  // A freshly formatted card: its drive root has not even "." and "..".
  MappedDrive card(At("card"));
  if (card.drive().empty()) GTEST_SKIP() << "no drive letter could be mapped to a folder";
  // Three ways to write the root, such as "P:\", "P:/" and "P:". To Windows the bare "P:" means
  // the current directory of that drive, but the listing has to give the root's contents for it as
  // well.
  for (const std::string& root : {card.drive() + "\\", card.drive() + "/", card.drive()}) {
    entries = {stale};
    EXPECT_FALSE(ListDirectory(root, entries)) << root;
    EXPECT_TRUE(entries.empty()) << root;
  }
  FileStatus status;
  ASSERT_FALSE(Stat(card.drive() + "\\", status));
  EXPECT_TRUE(status.is_directory);
  // The counterpart to the empty root: accepting a root without entries must not turn a missing
  // folder on the same drive into an empty one.
  EXPECT_TRUE(ListDirectory(card.drive() + "\\gone", entries).IsNotFound());
  // Written through the folder and listed through the letter, which shows that the drive really
  // reads this folder.
  Write("card\\a.rbf", "x");
  ASSERT_FALSE(ListDirectory(card.drive() + "\\", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.rbf");
}

TEST_F(Win32Test, StatTellsMissingFromBlockedByAFile) {
  Write("file.txt", "12345");
  FileStatus status;
  ASSERT_FALSE(Stat(At("file.txt"), status));
  EXPECT_EQ(status.size, 5);
  EXPECT_FALSE(status.is_directory);
  ASSERT_FALSE(Stat(root_, status));
  EXPECT_TRUE(status.is_directory);

  struct Case {
    std::string path;
    bool not_found;
  };
  // Windows gives the same "path not found" code for a missing parent and for a parent that is a
  // plain file. Stat has to tell them apart: the first two cases count as not found, the last two
  // do not. The error repeats the path with the slashes it was given.
  for (const Case& c : {Case{At("missing"), true}, Case{At("missing/deeper/x"), true},
                        Case{At("file.txt/sub"), false}, Case{At("file.txt\\sub\\x"), false}}) {
    const Error err = Stat(c.path, status);
    ASSERT_TRUE(err) << c.path;
    EXPECT_THAT(err.text(), StartsWith("stat " + c.path + ": "));
    EXPECT_EQ(err.IsNotFound(), c.not_found) << err.text();
  }
}

TEST_F(Win32Test, StatIdentifiesTheFileWhateverItsSpelling) {
  Write("One.rbf", "1");
  Write("two.rbf", "2");
  ASSERT_TRUE(CreateDirectoryW(Wide(At("games")).c_str(), nullptr));
  auto status_of = [](const std::string& path) {
    FileStatus status;
    EXPECT_FALSE(Stat(path, status)) << path;
    return status;
  };
  const FileStatus one = status_of(At("One.rbf"));
  // Checked first, since ids simply left at zero would make the comparisons below prove little.
  EXPECT_NE(one.file_id, 0u);
  // Spellings the system folds onto one file, a directory through two spellings.
  for (const std::string& same : {At("ONE.RBF"), root_ + "/games/../One.rbf"}) {
    // One spelling differs in case only; the other goes into games and back out, with mixed
    // separators. Both must lead to the identity of One.rbf.
    EXPECT_TRUE(status_of(same).SameFile(one)) << same;
  }
  EXPECT_FALSE(status_of(At("two.rbf")).SameFile(one));
  const FileStatus games = status_of(At("games"));
  EXPECT_TRUE(status_of(At("GAMES\\")).SameFile(games));
  EXPECT_FALSE(games.SameFile(one));
  // A second name of the file; and a file another handle writes to, without sharing.
  if (CreateHardLinkW(Wide(At("again.rbf")).c_str(), Wide(At("One.rbf")).c_str(), nullptr)) {
    EXPECT_TRUE(status_of(At("again.rbf")).SameFile(one));
  }
  // Share mode 0 makes Windows refuse any further open that asks to read, write or delete. Stat
  // has to get the size and identity without asking for such access.
  HANDLE writer = CreateFileW(Wide(At("two.rbf")).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  const FileStatus two = status_of(At("two.rbf"));
  // Closed before the checks, because SameFile below needs a second Stat to compare with, this
  // time with no writer about.
  CloseHandle(writer);
  EXPECT_EQ(two.size, 1);
  EXPECT_TRUE(two.SameFile(status_of(At("two.rbf"))));
}

TEST_F(Win32Test, StatTellsTheKindAndTheNumberOfNames) {
  Write("f", "x");
  ASSERT_TRUE(CreateDirectoryW(Wide(At("d")).c_str(), nullptr));
  ASSERT_TRUE(CreateHardLinkW(Wide(At("g")).c_str(), Wide(At("f")).c_str(), nullptr));
  struct Case {
    std::string path;
    FileStatus::Kind kind;
    uint64_t links;  // 0: not checked (a directory counts its own way on each system)
  };
  // f and g are two names of one file, so each reports 2 links. NUL is a device, also in lower
  // case and behind a directory, and must be neither a regular file nor a directory.
  for (const Case& c :
       {Case{At("f"), FileStatus::Kind::kRegular, 2}, Case{At("g"), FileStatus::Kind::kRegular, 2},
        Case{At("d"), FileStatus::Kind::kDirectory, 0}, Case{"NUL", FileStatus::Kind::kOther, 0},
        Case{At("nul"), FileStatus::Kind::kOther, 0}}) {
    FileStatus status;
    ASSERT_FALSE(Stat(c.path, status)) << c.path;
    EXPECT_EQ(status.kind, c.kind) << c.path;
    EXPECT_EQ(status.is_directory, c.kind == FileStatus::Kind::kDirectory) << c.path;
    if (c.links != 0) {
      EXPECT_EQ(status.links, c.links) << c.path;
    }
  }
}

TEST_F(Win32Test, MakeDirectoriesCreatesParentsUnderADrive) {
  // Mixes both separators, and neither a nor b exists yet, so two parents have to be made before
  // c.
  const std::string deep = At("a\\b/c");
  ASSERT_FALSE(MakeDirectories(deep, 0755));
  FileStatus status;
  ASSERT_FALSE(Stat(deep, status));
  EXPECT_TRUE(status.is_directory);
  EXPECT_FALSE(MakeDirectories(deep + "\\", 0755)) << "an existing directory is no error";

  Write("plain", "x");
  // The error names the plain file that stands where a directory should be.
  Error err = MakeDirectories(At("plain\\sub"), 0755);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("mkdir " + At("plain") + ": "));
  EXPECT_FALSE(err.IsNotFound());
  // Here the plain file is the target itself, not a parent on the way. That is an error as well,
  // unlike a directory that already exists.
  err = MakeDirectories(At("plain"), 0755);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("mkdir " + At("plain") + ": "));
}

TEST_F(Win32Test, MakeDirectoriesNeverCreatesTheBoundary) {
  const std::string card = At("card");
  const std::string dir = card + "/games/nes";
  // The third argument is the boundary, which must exist already. With the card missing, the call
  // fails as not found and makes neither the card nor anything below it.
  const Error err = MakeDirectories(dir, 0755, card);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsNotFound());
  FileStatus status;
  EXPECT_TRUE(Stat(card, status)) << "the card was created anew";
  ASSERT_TRUE(CreateDirectoryW(Wide(card).c_str(), nullptr));
  // The same call works once the card exists, and makes games and nes beneath it.
  EXPECT_FALSE(MakeDirectories(dir, 0755, card));
  EXPECT_FALSE(Stat(dir, status));
}

TEST_F(Win32Test, MakeDirectoriesStopsAtAMissingDrive) {
  // The first drive letter from Z: down that is not in use.
  const DWORD drives = GetLogicalDrives();
  char letter = 'Z';
  while (letter > 'D' && (drives & (1u << (letter - 'A')))) --letter;
  // The search can end on D with D in use. The test then stops here, as it needs a drive that does
  // not exist.
  ASSERT_FALSE(drives & (1u << (letter - 'A')));
  const std::string path = std::string(1, letter) + ":\\card\\games";
  const Error err = MakeDirectories(path, 0755);
  ASSERT_TRUE(err);
  // Only the start of the message is fixed; the test leaves open which part of the path the error
  // names.
  EXPECT_THAT(err.text(), StartsWith("mkdir "));
}

TEST_F(Win32Test, RemoveFileTakesReadOnlyFilesButNeverADirectory) {
  Write("f", "x");
  Write("read-only", "x");
  // 0444 has no write bit, which on Windows becomes the read-only attribute. DeleteFileW refuses
  // such a file, so RemoveFile has to deal with the attribute first.
  ASSERT_FALSE(SetPermissions(At("read-only"), 0444));
  ASSERT_TRUE(GetFileAttributesW(Wide(At("read-only")).c_str()) & FILE_ATTRIBUTE_READONLY);
  for (const char* name : {"f", "read-only"}) {
    EXPECT_FALSE(RemoveFile(At(name))) << name;
    EXPECT_EQ(GetFileAttributesW(Wide(At(name)).c_str()), INVALID_FILE_ATTRIBUTES) << name;
  }
  const Error gone = RemoveFile(At("f"));
  ASSERT_TRUE(gone);
  EXPECT_THAT(gone.text(), StartsWith("remove " + At("f") + ": "));
  EXPECT_TRUE(gone.IsNotFound());

  ASSERT_TRUE(CreateDirectoryW(Wide(At("d")).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(Wide(At("read-only-dir")).c_str(), nullptr));
  ASSERT_TRUE(SetFileAttributesW(Wide(At("read-only-dir")).c_str(), FILE_ATTRIBUTE_READONLY));
  // (Wine keeps no read-only attribute on a directory.)
  const bool dir_read_only =
      GetFileAttributesW(Wide(At("read-only-dir")).c_str()) & FILE_ATTRIBUTE_READONLY;
  for (const char* name : {"d", "read-only-dir"}) {
    const Error err = RemoveFile(At(name));
    ASSERT_TRUE(err) << name;
    // The whole text is compared, because these are fixed words and not a system message that
    // varies with the language.
    EXPECT_EQ(err.text(), "remove " + At(name) + ": is a directory");
    EXPECT_FALSE(err.IsNotFound());
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(Wide(At(name))))) << name;
  }
  // Compared with the state before the call and not with true, so the check holds on Wine too. A
  // refused removal must leave the directory's attribute as it found it.
  EXPECT_EQ(static_cast<bool>(GetFileAttributesW(Wide(At("read-only-dir")).c_str()) &
                              FILE_ATTRIBUTE_READONLY),
            dir_read_only);

  // A read-only file that another program holds open stays, read-only as it was.
  Write("held", "x");
  ASSERT_FALSE(SetPermissions(At("held"), 0444));
  // Sharing for reading but not for deletion makes the removal fail while this handle is open.
  HANDLE holder = CreateFileW(Wide(At("held")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const Error held = RemoveFile(At("held"));
  // Closed before the first ASSERT, since a failed one would leave the test with the handle open
  // and TearDown unable to delete the file.
  CloseHandle(holder);
  ASSERT_TRUE(held);
  EXPECT_THAT(held.text(), StartsWith("remove " + At("held") + ": "));
  // The attribute must be back after the failed deletion, even if it was cleared for the attempt.
  EXPECT_TRUE(GetFileAttributesW(Wide(At("held")).c_str()) & FILE_ATTRIBUTE_READONLY);
}

TEST_F(Win32Test, LargestFileAsksTheVolumeOfThePath) {
  // Every drive of Wine says NTFS; what this volume says, for a path on it that exists and
  // one that does not yet.
  wchar_t volume[MAX_PATH] = {};
  wchar_t file_system[MAX_PATH] = {};
  ASSERT_TRUE(GetVolumePathNameW(Wide(root_).c_str(), volume, MAX_PATH));
  ASSERT_TRUE(
      GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, nullptr, file_system, MAX_PATH));
  Write("a.rbf", "x");
  // Neither new nor games exists in the last path, so the volume has to be found from the part of
  // the path that does.
  for (const std::string& path : {root_, At("a.rbf"), At("new\\games\\b.rbf")}) {
    EXPECT_EQ(LargestFile(path), LargestFileOn(file_system)) << path;
  }
  EXPECT_EQ(LargestFile(""), std::nullopt);
}

TEST(Win32TextTest, OnlyFatBoundsAFile) {
  for (const wchar_t* fat : {L"FAT", L"FAT12", L"FAT16", L"FAT32", L"fat32"}) {
    // FAT keeps a file's size in 32 bits, so the largest is 2^32 - 1 = 4294967295 bytes. The name
    // is matched without regard to case.
    EXPECT_EQ(LargestFileOn(fat), int64_t{4294967295}) << Utf8(fat);
  }
  // The name has to match as a whole: exFAT, FAT64 and vfat all contain "FAT" but get no limit.
  for (const wchar_t* other : {L"exFAT", L"EXFAT", L"NTFS", L"ReFS", L"FAT64", L"vfat", L""}) {
    EXPECT_EQ(LargestFileOn(other), std::nullopt) << Utf8(other);
  }
}

// An insert without a value takes one neighbouring space with it. "for %1." becomes "for." by
// losing the space before, and "%1 is" becomes "is" by losing the one after, so no double or stray
// space is left.
TEST(Win32TextTest, SystemMessageInsertsAreFilledOrDropped) {
  struct Case {
    const wchar_t* message;
    const wchar_t* first;
    const wchar_t* second;
    // The rows also fix the forms of an insert. A format such as !d! goes with its number, %10 is
    // insert ten and not insert one followed by a 0, %3 and above have no value here, %% becomes
    // one % and %0 stays.
    const wchar_t* expected;
  };
  // clang-format off
  const Case cases[] = {
      {L"Bad EXE format for %1.\r\n", L"C:\\x.exe", L"", L"Bad EXE format for C:\\x.exe.\r\n"},
      {L"Bad EXE format for %1.\r\n", L"", L"", L"Bad EXE format for.\r\n"},
      {L"%1 is not a valid Win32 application.", L"", L"", L"is not a valid Win32 application."},
      {L"The file %1 is in use by %2.", L"a", L"b", L"The file a is in use by b."},
      {L"The file %1 is in use by %2.", L"a", L"", L"The file a is in use by."},
      {L"Cannot move %1 to %2: %3", L"a", L"b", L"Cannot move a to b:"},
      {L"Value %1!d! of %2!s! (%10 left)", L"", L"b", L"Value of b (left)"},
      {L"100%% done, no %0 insert", L"a", L"", L"100% done, no %0 insert"},
      {L"Access is denied.", L"a", L"b", L"Access is denied."},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(FillInserts(c.message, c.first, c.second)), Utf8(c.expected)) << Utf8(c.message);
  }
}

TEST(Win32TextTest, Utf16RoundTrip) {
  // The literal is split because a hex escape takes every hex digit that follows: "\x9f" directly
  // before "e" would be read as \x9fe. The "a\xff" below is split from its "b" for the same
  // reason.
  const std::string text =
      "Gr\xc3\xb6\xc3\x9f"
      "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xae\r\n";
  const std::wstring wide = Wide(text);
  // The last character lies beyond U+FFFF, so its four UTF-8 bytes become two UTF-16 units and
  // have to be joined again on the way back.
  EXPECT_EQ(wide, L"Gr\u00f6\u00dfe \u65e5\u672c \U0001F3AE\r\n");
  EXPECT_EQ(Utf8(wide), text);
  // A byte that is not valid UTF-8 turns into U+FFFD; the text around it is kept and the
  // conversion does not fail.
  EXPECT_EQ(Wide("a\xff"
                 "b"),
            L"a\uFFFDb");
  EXPECT_EQ(Wide(""), L"");
}

TEST_F(Win32Test, PermissionBitsAreTheReadOnlyAttribute) {
  Write("f", "x");
  ASSERT_FALSE(SetPermissions(At("f"), 0444));
  EXPECT_TRUE(GetFileAttributesW(Wide(At("f")).c_str()) & FILE_ATTRIBUTE_READONLY);
  ASSERT_FALSE(SetPermissions(At("f"), 0755));
  EXPECT_FALSE(GetFileAttributesW(Wide(At("f")).c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_THAT(SetPermissions(At("none"), 0755).text(), StartsWith("chmod " + At("none") + ": "));
}

TEST_F(Win32Test, RenameReplacesItsTarget) {
  Write("new", "new");
  Write("old", "old");
  ASSERT_FALSE(RenameReplace(At("new"), At("old")));
  EXPECT_EQ(Read("old"), "new");
  // The first rename used up the source, so the same call now fails, and its message names both
  // paths.
  const Error err = RenameReplace(At("new"), At("old"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("rename " + At("new") + " " + At("old") + ": "));
}

TEST_F(Win32Test, RenameOverTheRunningProgramIsRefused) {
  Write("x.tmp", "x");
  const std::string self = SelfPath();
  // Windows does not let the file of a running program be replaced, so the error has to reach the
  // caller.
  const Error err = RenameReplace(At("x.tmp"), self);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("rename " + At("x.tmp") + " " + self + ": "));
}

TEST_F(Win32Test, OutputFileModes) {
  OutputFile file;
  size_t written = 0;
  using Mode = OutputFile::Mode;
  // Append does not create: the file must exist already, while kCreate on the next line makes it.
  EXPECT_TRUE(file.Open(At("f"), Mode::kAppend).IsNotFound());
  ASSERT_FALSE(file.Open(At("f"), Mode::kCreate));
  ASSERT_FALSE(file.Write("abc", 3, written));
  ASSERT_FALSE(file.Flush());
  ASSERT_FALSE(file.Close());
  EXPECT_FALSE(file.is_open());
  ASSERT_FALSE(file.Open(At("f"), Mode::kAppend));
  ASSERT_FALSE(file.Write("de", 2, written));
  ASSERT_FALSE(file.Close());
  EXPECT_EQ(Read("f"), "abcde");
  ASSERT_FALSE(file.Open(At("f"), Mode::kCreate));  // kept, written from the start
  ASSERT_FALSE(file.Write("X", 1, written));
  ASSERT_FALSE(file.SeekToEnd());
  ASSERT_FALSE(file.Write("Y", 1, written));
  ASSERT_FALSE(file.Close());
  // The old "abcde" was kept, X replaced its first byte to give "Xbcde", and Y was added after the
  // seek to the end.
  EXPECT_EQ(Read("f"), "XbcdeY");
  ASSERT_FALSE(file.Open(At("f"), Mode::kTruncate));
  ASSERT_FALSE(file.Close());
  EXPECT_EQ(Read("f"), "");
  ASSERT_FALSE(file.Open(At("g"), Mode::kReplace));
  ASSERT_FALSE(file.Write("\r\n", 2, written));
  ASSERT_FALSE(file.Close());
  // A text-mode write would have turned this into "\r\r\n".
  EXPECT_EQ(Read("g"), "\r\n");
  EXPECT_FALSE(SyncVolume(root_));
}

TEST_F(Win32Test, NativeExecutableIsAnAmd64ProgramImage) {
  const std::string self = SelfPath();
  EXPECT_FALSE(VerifyExecutable(self));
  std::ifstream in(std::filesystem::path(Wide(self)), std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), {});
  uint32_t pe = 0;
  // The four bytes at 0x3c of a Windows program give the offset of its PE signature. The machine
  // type comes 4 bytes after that offset, and byte 23 is the high half of the flags, which holds
  // the DLL bit.
  std::memcpy(&pe, image.data() + 0x3c, 4);
  struct Case {
    const char* name;
    size_t offset;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"i386", pe + 4, std::string("\x4c\x01", 2)},
      {"arm64", pe + 4, std::string("\x64\xaa", 2)},
      {"dll", pe + 23, std::string("\x22", 1)},
      {"not PE", pe, "XX"},
      {"not MZ", 0, "<h"},
  };
  for (const Case& c : cases) {
    std::string patched = image;
    // Each replacement is as long as what it replaces, so nothing else in the image moves and only
    // the one changed field can cause the refusal.
    patched.replace(c.offset, c.bytes.size(), c.bytes);
    Write(c.name, patched);
    const Error err = VerifyExecutable(At(c.name));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text(), At(c.name) + " is not an executable for this system");
  }
  Write("page.html", "<html><body>Not Found</body></html>");
  // The page has 35 bytes and the next file none, so both end before the offset field at 0x3c,
  // which must not be read past the end.
  EXPECT_TRUE(VerifyExecutable(At("page.html")));
  Write("empty", "");
  EXPECT_TRUE(VerifyExecutable(At("empty")));
  // A missing file keeps its own error and is not reported as the wrong kind of program.
  EXPECT_TRUE(VerifyExecutable(At("missing")).IsNotFound());
}

TEST(Win32ProcessTest, ExecutablePathIsTheModuleFile) {
  // Tied to the name of the built test program: renaming it means changing this line.
  EXPECT_THAT(SelfPath(), testing::EndsWith("\\windows_platform_win32_test.exe"));
}

// What the "--write" child writes twice, and the progress line that
// "--interrupt-while-writing" redraws until the interrupt.
const std::string kWritten =
    "Gr\xc3\xb6\xc3\x9f"
    "e \xe6\x97\xa5\xe6\x9c\xac\r\n\r";
// One line is 1 + 300 + 5 + 2 = 308 bytes, which the interrupt test uses to cut its output into
// lines. It ends in a two-byte character, so a cut inside a character would show too.
const std::string kProgress = "\r" + std::string(300, '#') + " 42% \xc3\xa4";

// Arguments that the command-line quoting has to carry through unchanged.
const std::vector<std::string> kHardArguments = {
    "plain",    "",   "two words", "say \"hi\"", "trailing\\", "D:\\my card\\",
    "a\\\\\"b", "\t", "日本",      "é",          "-n",         "--no-self-upd=false"};

TEST(Win32ProcessTest, ChildReceivesEveryArgumentUnchanged) {
  const std::string self = SelfPath();
  std::vector<std::string> args = {self, "--echo-args"};
  args.insert(args.end(), kHardArguments.begin(), kHardArguments.end());
  std::string output;
  int status = -1;
  ASSERT_FALSE(RunCaptured(self, args, std::chrono::seconds(60), 1 << 16, output, status));
  // The child returns 7 only from the end of its echo branch, so the value cannot be mistaken for
  // the starting -1 or an ordinary 0.
  EXPECT_EQ(status, 7);
  std::string expected;
  // The closing NUL makes the empty argument visible: it appears as a NUL on its own.
  for (const std::string& arg : args) expected += arg + '\0';
  expected += "line\nend\r";  // binary output: no "\r\n"
  EXPECT_EQ(output, expected);
}

TEST(Win32ProcessTest, CapturedRunIsKilledAtItsLimit) {
  const std::string self = SelfPath();
  std::string output;
  int status = -1;
  const Error err = RunCaptured(self, {self, "--sleep"}, std::chrono::milliseconds(1500), 1 << 16,
                                output, status);
  ASSERT_TRUE(err);
  // The child would sleep for 30 s, so the limit is what ends it. The message counts whole
  // seconds, and 1500 ms is shown as 1.
  EXPECT_EQ(err.text(), self + " did not finish within 1 s");
}

TEST(Win32ProcessTest, CapturedOutputIsCapped) {
  const std::string self = SelfPath();
  std::string output;
  int status = -1;
  ASSERT_FALSE(
      RunCaptured(self, {self, "--echo-args"}, std::chrono::seconds(60), 5, output, status));
  EXPECT_EQ(status, 7);
  // The path is the first thing the child echoes, so the 5 bytes kept are its start. The child
  // still runs to its end and reports 7, although the rest of its output is dropped.
  EXPECT_EQ(output, self.substr(0, 5));
}

// A child that the program leaves behind, holding its output open, is ended with it.
TEST(Win32ProcessTest, CapturedRunEndsWhateverItStarted) {
  const std::string self = SelfPath();
  std::string output;
  int status = -1;
  // The sleeper holds the output pipe open for 30 s, longer than the limit of 20. The run can
  // succeed only if the sleeper is ended once the program itself has finished.
  ASSERT_FALSE(RunCaptured(self, {self, "--leave-child"}, std::chrono::seconds(20), 1 << 16, output,
                           status));
  EXPECT_EQ(status, 0);
  const DWORD pid = static_cast<DWORD>(std::stoul(output));
  HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // No handle means that the process is already gone, which is just as good. Otherwise it has 5 s
  // to end, far less than its own sleep.
  if (child != nullptr) {
    EXPECT_EQ(WaitForSingleObject(child, 5000), WAIT_OBJECT_0) << "the child still runs";
    CloseHandle(child);
  }
}

TEST_F(Win32Test, LockIsHeldOnceAtATime) {
  // Starts out true so that the false expected below must have been written by TryLock.
  bool busy = true;
  auto first = std::make_unique<FileLock>();
  ASSERT_FALSE(first->TryLock(At(".lock"), busy));
  EXPECT_FALSE(busy);
  {
    FileLock second;
    // A lock held elsewhere is no error: the call succeeds and reports it through busy. This holds
    // within one process as well.
    ASSERT_FALSE(second.TryLock(At(".lock"), busy));
    EXPECT_TRUE(busy);
  }
  first.reset();
  FileLock third;
  ASSERT_FALSE(third.TryLock(At(".lock"), busy));
  EXPECT_FALSE(busy) << "free again once the holder has gone";
}

// The lock file lasts as long as its holder: gone once released, and once a holder that
// was killed has been ended.
TEST_F(Win32Test, LockFileGoesWithItsHolder) {
  const std::string lock_path = At(".lock");
  bool busy = true;
  {
    FileLock lock;
    ASSERT_FALSE(lock.TryLock(lock_path, busy));
    EXPECT_FALSE(busy);
    EXPECT_NE(GetFileAttributesW(Wide(lock_path).c_str()), INVALID_FILE_ATTRIBUTES);
  }
  EXPECT_EQ(GetFileAttributesW(Wide(lock_path).c_str()), INVALID_FILE_ATTRIBUTES);

  const std::string self = SelfPath();
  const std::string held = At("held");
  // Kept in a string that can be written to, since CreateProcessW may change the command line it
  // is given.
  std::wstring command = Wide(WindowsCommandLine({self, "--hold-lock", lock_path, held}));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(Wide(self).c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, &startup, &info));
  // Waits up to 600 * 50 ms = 30 s for the file the child makes once it has the lock. Trying the
  // lock earlier could take it before the child does.
  for (int wait = 0;
       wait < 600 && GetFileAttributesW(Wide(held).c_str()) == INVALID_FILE_ATTRIBUTES; ++wait) {
    Sleep(50);
  }
  {
    FileLock second;
    ASSERT_FALSE(second.TryLock(lock_path, busy));
    EXPECT_TRUE(busy) << "held by the child";
  }
  // A terminated process runs no destructors, so the child's FileLock gets no chance to remove the
  // file itself.
  TerminateProcess(info.hProcess, 9);
  WaitForSingleObject(info.hProcess, 10000);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  // Allows up to 5 s for the file to disappear, as the system may finish its clean-up a little
  // after the process has ended.
  for (int wait = 0;
       wait < 100 && GetFileAttributesW(Wide(lock_path).c_str()) != INVALID_FILE_ATTRIBUTES;
       ++wait) {
    Sleep(50);
  }
  EXPECT_EQ(GetFileAttributesW(Wide(lock_path).c_str()), INVALID_FILE_ATTRIBUTES)
      << "a killed holder leaves no lock file";
  FileLock again;
  ASSERT_FALSE(again.TryLock(lock_path, busy));
  EXPECT_FALSE(busy);
}

TEST_F(Win32Test, SmallFilesAreReadOnlyWhenRegular) {
  Write("m", "0123456789");
  std::string text;
  ASSERT_FALSE(ReadSmallFile(At("m"), 100, text));
  EXPECT_EQ(text, "0123456789");
  ASSERT_FALSE(ReadSmallFile(At("m"), 4, text));
  // With a limit of 4, five of the ten bytes come back. The caller detects a file that is too long
  // by text.size() > limit, without an error.
  EXPECT_EQ(text, "01234") << "one byte past the limit shows a longer file";
  EXPECT_TRUE(ReadSmallFile(At("none"), 100, text).IsNotFound());
  ASSERT_TRUE(CreateDirectoryW(Wide(At("d")).c_str(), nullptr));
  const Error err = ReadSmallFile(At("d"), 100, text);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.IsNotFound());
  OutputFile file;
  EXPECT_TRUE(file.Open(At("m"), OutputFile::Mode::kCreateNew)) << "never over a file";
  EXPECT_FALSE(IsFileSystemRoot("C:\\")) << "a drive root is a card";
}

TEST(Win32ProcessTest, RunAndWaitReportsExitStatusAndStartFailure) {
  const std::string self = SelfPath();
  int status = -1;
  ASSERT_FALSE(RunAndWait(self, {self, "--exit", "3"}, status));
  EXPECT_EQ(status, 3);
  const std::string missing = self + ".missing.exe";
  const Error err = RunAndWait(missing, {missing}, status);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("fork/exec " + missing + ": "));

  // Not a program: the system's message has an insert for the file, filled or gone.
  const std::string page = self + ".page.exe";
  // The temporary stream closes at the end of this statement, before the file is started as a
  // program.
  std::ofstream(std::filesystem::path(Wide(page)), std::ios::binary)
      << "<html><body>Not Found</body></html>\n";
  const Error bad = RunAndWait(page, {page}, status);
  // Deleted before any ASSERT can leave the test, because the page lies beside the test program
  // and TearDown does not clean up there.
  DeleteFileW(Wide(page).c_str());
  ASSERT_TRUE(bad);
  const std::string prefix = "fork/exec " + page + ": ";
  ASSERT_THAT(bad.text(), StartsWith(prefix));
  // ("bad EXE format for %1" on Wine, "%1 is not a valid Win32 application" on Windows)
  EXPECT_NE(bad.text().find(page, prefix.size()), std::string::npos) << bad.text();
  EXPECT_EQ(bad.text().find('%'), std::string::npos) << bad.text();
}

TEST(Win32ProcessTest, StandardOutputOnAPipeGetsTheBytesUnchanged) {
  const std::string self = SelfPath();
  std::string output;
  int status = -1;
  ASSERT_FALSE(
      RunCaptured(self, {self, "--write"}, std::chrono::seconds(60), 1 << 20, output, status));
  EXPECT_EQ(status, 0);
  // The text has non-ASCII characters, "\r\n" and a lone "\r", so a change of encoding or line
  // ends would show. Writing it twice also shows that nothing comes between two calls.
  EXPECT_EQ(output, kWritten + kWritten);
}

TEST(Win32ProcessTest, InterruptNoticeWaitsForTheLineBeingWrittenAndIsTheLast) {
  const std::string self = SelfPath();
  std::string output;
  int status = -1;
  ASSERT_FALSE(RunCaptured(self, {self, "--interrupt-while-writing", "C:\\card\\\xc3\xa4.rbf"},
                           std::chrono::seconds(60), 1 << 20, output, status));
  if (output == "no console") GTEST_SKIP() << "no console to send Ctrl-C to";
  const std::string notice =
      "\n> *** INTERRUPTED: kept unfinished C:\\card\\\xc3\xa4.rbf to resume on the next run ***\n";
  // Must stop the test when it fails, since the subtraction on the next line would wrap around on
  // a shorter output.
  ASSERT_GE(output.size(), notice.size());
  EXPECT_EQ(output.substr(output.size() - notice.size()), notice);
  // Before it only whole progress lines: the notice landed in none of them.
  const std::string before = output.substr(0, output.size() - notice.size());
  // Without any progress line the loop below would check nothing and pass.
  EXPECT_GT(before.size(), 0u);
  EXPECT_EQ(before.size() % kProgress.size(), 0u);
  for (size_t at = 0; at < before.size(); at += kProgress.size()) {
    ASSERT_EQ(before.compare(at, kProgress.size(), kProgress), 0) << "at byte " << at;
  }
  // 0xC000013A is the status Windows gives a process ended by Ctrl-C. As an int it is negative,
  // hence the cast.
  EXPECT_EQ(static_cast<DWORD>(status), 0xC000013Au);
}

TEST(Win32ProcessTest, InterruptKeepsTheFileAndEndsWithTheControlCStatus) {
  const std::string self = SelfPath();
  std::string output;
  int status = -1;
  ASSERT_FALSE(RunCaptured(self, {self, "--interrupt", "C:\\card\\a.rbf"}, std::chrono::seconds(60),
                           1 << 16, output, status));
  if (output == "no console") GTEST_SKIP() << "no console to send Ctrl-Break to";
  // This child writes nothing of its own, so the notice has to be the whole output.
  EXPECT_EQ(output,
            "\n> *** INTERRUPTED: kept unfinished C:\\card\\a.rbf to resume on the next "
            "run ***\n");
  EXPECT_EQ(static_cast<DWORD>(status), 0xC000013Au);
}

// The child modes.
int ChildMain(const std::vector<std::string>& args) {
  if (args[1] == "--echo-args") {
    for (const std::string& arg : args) {
      // One byte more than the length takes in the NUL that ends c_str().
      std::fwrite(arg.c_str(), 1, arg.size() + 1, stdout);
    }
    std::fputs("line\nend\r", stdout);
    std::fflush(stdout);
    return 7;
  }
  if (args[1] == "--exit") return std::stoi(args[2]);
  if (args[1] == "--write") {
    WriteStdout(kWritten);
    WriteStdout(kWritten);
    return 0;
  }
  if (args[1] == "--leave-child") {
    // A sleeper that inherits our output, then our end without waiting for it.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // The path is quoted because it may contain spaces. Unlike the lock test, this child is
    // started with handle inheritance on, which is what keeps our output pipe open in it.
    std::wstring command = L"\"" + Wide(args[0]) + L"\" --sleep";
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(Wide(args[0]).c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &info)) {
      return 3;
    }
    // The parent reads the whole output as this number, so nothing else may be printed in this
    // mode.
    std::printf("%lu", static_cast<unsigned long>(info.dwProcessId));
    std::fflush(stdout);
    // Closing these handles does not end the sleeper; it only gives up our hold on it.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return 0;
  }
  if (args[1] == "--hold-lock") {
    // Takes the lock, says so with a file of its own, and waits to be killed.
    FileLock lock;
    bool busy = false;
    // On an error or a busy lock the child ends without making its file, and the parent's wait
    // runs out.
    if (lock.TryLock(args[2], busy) || busy) return 3;
    CloseHandle(
        CreateFileW(Wide(args[3]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    // The lock object stays alive through the sleep, so the lock is held until the parent kills
    // the process.
    Sleep(30000);
    return 0;
  }
  if (args[1] == "--sleep") {
    Sleep(30000);
    return 0;
  }
  if (args[1] == "--interrupt" || args[1] == "--interrupt-while-writing") {
    // A console of our own, so that the event reaches only us; the output stays the
    // pipe the parent reads.
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    FreeConsole();
    const bool has_console = AllocConsole();
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    // The parent compares its output with these very words and skips the test, so they must stay
    // the same in both places.
    if (!has_console) {
      std::fputs("no console", stdout);
      return 0;
    }
    if (args[1] == "--interrupt-while-writing") {
      // A progress line redrawn without pause, as a transfer does, until the process ends.
      std::thread([] {
        for (;;) {
          WriteStdout(kProgress);
          std::this_thread::yield();
        }
      }).detach();
      // Gives the thread time to get some lines out, so that the interrupt arrives in the middle
      // of writing.
      Sleep(200);
    }
    // Armed before the event is sent, or Ctrl-C would end the process without the notice.
    ArmInterruptNotice(args[2]);
    SetConsoleCtrlHandler(nullptr, FALSE);  // a started child may have Ctrl-C disabled
    // Group 0 means every process on this console, which is only this one.
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    // The event is handled on a thread of its own that ends the process, so the lines below are
    // reached only if that has not happened within 5 s.
    Sleep(5000);
    std::fputs("no console", stdout);
    return 0;
  }
  return 2;
}

}  // namespace
}  // namespace korval::platform

int main(int argc, char** argv) {
  const std::vector<std::string> args = korval::platform::EnterMain(argc, argv);
  // rfind with position 0 tests for a prefix. "--sleep" goes to ChildMain, while
  // "--gtest_filter=..." and a start without arguments run the tests.
  if (args.size() >= 2 && args[1].rfind("--", 0) == 0 && args[1].rfind("--gtest", 0) != 0) {
    return korval::platform::ChildMain(args);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
