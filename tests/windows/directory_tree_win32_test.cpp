// The directory tree on Windows, against the real file system: what it writes stays below
// its root, whatever stands on the way (a file, a junction, a symbolic link, a device, a
// file with other names). Each case has a canary folder beside the root that must come
// out of it unchanged.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness/temp_dir.h"
#include "platform/directory_tree.h"
#include "platform/platform.h"
#include "platform/win32_text.h"

namespace korval::platform {
namespace {

using Mode = OutputFile::Mode;

std::string Read(const std::string& path) {
  std::ifstream in(std::filesystem::path(Wide(path)), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The host's path of a Windows path under Wine ("" elsewhere).
std::string HostPath(const std::string& path) {
  using UnixFileName = char*(CDECL*)(const wchar_t*);
  const auto unix_file_name = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* host = unix_file_name == nullptr ? nullptr : unix_file_name(Wide(path).c_str());
  if (host == nullptr) return "";
  const std::string host_path = host;
  HeapFree(GetProcessHeap(), 0, host);
  return host_path;
}

Error WriteTo(OutputFile& file, const std::string& content) {
  size_t written = 0;
  return file.Write(content.data(), content.size(), written);
}

// What a call returned and the text it must have: Error::Blocked in every case.
struct BlockedCase {
  const char* what;
  Error err;
  std::string text;
};

void ExpectBlocked(const std::vector<BlockedCase>& cases) {
  for (const BlockedCase& c : cases) {
    EXPECT_TRUE(c.err.IsBlocked()) << c.what << ": " << c.err.text();
    EXPECT_EQ(c.err.text(), c.text) << c.what;
  }
}

// A card folder and a folder beside it holding a canary file, and the tree of the card.
class DirectoryTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = temp_.path() + "/card";
    outside_ = temp_.path() + "/outside";
    temp_.Write("card/.keep", "");
    temp_.Write("outside/canary", "canary");
    ASSERT_FALSE(DirectoryTree::Open(card_, tree_));
  }

  // The folder beside the card holds its canary alone, byte for byte.
  void ExpectOutsideUntouched() const {
    std::vector<DirEntry> entries;
    ASSERT_FALSE(ListDirectory(outside_, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "canary");
    EXPECT_EQ(Read(outside_ + "/canary"), "canary");
  }

  std::string At(const std::string& relative) const { return card_ + "/" + relative; }

  testing::TempDir temp_;
  std::string card_;
  std::string outside_;
  DirectoryTree tree_;
};

TEST_F(DirectoryTreeTest, MissingLevelsAreMadeAndEveryOperationWorksBelowTheRoot) {
  // Either separator, as the user may mix them.
  const std::string file = At("games\\arcade/x.rbf");
  ASSERT_FALSE(tree_.MakeDirectories(At("games\\arcade"), 0755));
  ASSERT_FALSE(tree_.MakeDirectories(At("games\\arcade"), 0755)) << "existing: no error";
  OutputFile out;
  ASSERT_FALSE(tree_.OpenFile(file, Mode::kReplace, out));
  ASSERT_FALSE(WriteTo(out, "12345"));
  ASSERT_FALSE(out.Close());
  ASSERT_FALSE(tree_.SetFileTimes(file, 1600000000));

  FileStatus status;
  ASSERT_FALSE(tree_.Stat(file, status));
  EXPECT_EQ(status.kind, FileStatus::Kind::kRegular);
  EXPECT_EQ(status.size, 5);
  EXPECT_EQ(status.links, 1u);
  ASSERT_FALSE(tree_.Stat(At("games"), status));
  EXPECT_EQ(status.kind, FileStatus::Kind::kDirectory);
  EXPECT_TRUE(status.is_directory);
  std::vector<DirEntry> entries;
  ASSERT_FALSE(ListDirectory(At("games/arcade"), entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mtime, 1600000000);

  std::string text;
  ASSERT_FALSE(tree_.ReadSmallFile(file, 100, text));
  EXPECT_EQ(text, "12345");
  ASSERT_FALSE(tree_.Rename(file, At("games/y.rbf")));
  EXPECT_EQ(Read(At("games/y.rbf")), "12345");
  EXPECT_TRUE(tree_.Stat(file, status).IsNotFound());
  EXPECT_TRUE(tree_.Stat(At("gone/x"), status).IsNotFound()) << "a missing level is not found";
  ASSERT_FALSE(tree_.RemoveFile(At("games/y.rbf")));
  EXPECT_TRUE(tree_.RemoveFile(At("games/y.rbf")).IsNotFound());
  EXPECT_TRUE(Exists(At("games/arcade"))) << "removal never takes a directory";
}

// A file read through comes whole and in order, in pieces, from the cache or from the
// device (unbuffered: the last piece is no whole sector), just after it was written.
TEST_F(DirectoryTreeTest, ReadsAFileThroughFromTheCacheOrTheDevice) {
  std::string content(2 * kReadPieceBytes + 5, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  for (const bool from_device : {false, true}) {
    for (const std::string& body : {content, std::string("tiny"), std::string()}) {
      OutputFile out;
      ASSERT_FALSE(tree_.OpenFile(At("read.bin"), Mode::kReplace, out));
      ASSERT_FALSE(WriteTo(out, body));
      ASSERT_FALSE(out.Close());
      std::string read;
      size_t pieces = 0;
      const Error err =
          tree_.ReadFile(At("read.bin"), from_device, [&](const char* data, size_t size) {
            read.append(data, size);
            ++pieces;
            return Error();
          });
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_TRUE(read == body) << from_device << " " << body.size() << " read " << read.size();
      EXPECT_EQ(pieces, (body.size() + kReadPieceBytes - 1) / kReadPieceBytes) << body.size();
    }
  }
  // The reader's error stops the read and is its result.
  OutputFile out;
  ASSERT_FALSE(tree_.OpenFile(At("read.bin"), Mode::kReplace, out));
  ASSERT_FALSE(WriteTo(out, content));
  ASSERT_FALSE(out.Close());
  size_t calls = 0;
  EXPECT_EQ(tree_
                .ReadFile(At("read.bin"), true,
                          [&](const char*, size_t) {
                            ++calls;
                            return Error("enough");
                          })
                .text(),
            "enough");
  EXPECT_EQ(calls, 1u);
}

// Every mode does what OutputFile::Open does with it, on a missing and an existing file.
TEST_F(DirectoryTreeTest, OpenFileHonoursEveryModeAsThePlainOpenDoes) {
  const Mode modes[] = {Mode::kCreate, Mode::kAppend, Mode::kTruncate, Mode::kReplace,
                        Mode::kCreateNew};
  char name_letter = 'a';
  for (const Mode mode : modes) {
    for (const bool existing : {false, true}) {
      const std::string name(1, name_letter++);
      const std::string plain_path = temp_.path() + "/" + name;
      if (existing) {
        temp_.Write(name, "abc");
        temp_.Write("card/" + name, "abc");
      }
      OutputFile plain;
      OutputFile below;
      const Error plain_err = plain.Open(plain_path, mode);
      const Error below_err = tree_.OpenFile(At(name), mode, below);
      SCOPED_TRACE(name + (existing ? " existing" : " missing"));
      ASSERT_EQ(plain_err.ok(), below_err.ok()) << plain_err.text() << " / " << below_err.text();
      EXPECT_EQ(plain_err.IsNotFound(), below_err.IsNotFound());
      if (plain_err.ok()) {
        ASSERT_FALSE(WriteTo(plain, "XY"));
        ASSERT_FALSE(WriteTo(below, "XY"));
        ASSERT_FALSE(plain.Close());
        ASSERT_FALSE(below.Close());
      }
      EXPECT_EQ(Exists(At(name)), Exists(plain_path));
      EXPECT_EQ(Read(At(name)), Read(plain_path));
    }
  }
}

TEST_F(DirectoryTreeTest, WhatIsNotADirectoryOnTheWayOrNotAFileAtTheEndIsBlocked) {
  temp_.Write("card/file.txt", "mine");
  ASSERT_TRUE(CreateDirectoryW(Wide(At("dir")).c_str(), nullptr));
  OutputFile out;
  FileStatus status;
  std::string text;
  ExpectBlocked({
      {"mkdir through a file", tree_.MakeDirectories(At("file.txt/sub/deeper"), 0755),
       At("file.txt") + " is not a directory"},
      {"open through a file", tree_.OpenFile(At("file.txt/x"), Mode::kReplace, out),
       At("file.txt") + " is not a directory"},
      {"stat through a file", tree_.Stat(At("file.txt/x"), status),
       At("file.txt") + " is not a directory"},
      {"read through a file", tree_.ReadSmallFile(At("file.txt/x"), 10, text),
       At("file.txt") + " is not a directory"},
      {"write a directory", tree_.OpenFile(At("dir"), Mode::kReplace, out),
       At("dir") + " is a directory"},
      {"remove a directory", tree_.RemoveFile(At("dir")), At("dir") + " is a directory"},
      // A device name stands for the device in every folder: never written to.
      {"write a device", tree_.OpenFile(At("nul"), Mode::kReplace, out),
       At("nul") + " is not a regular file"},
      {"mkdir through a device", tree_.MakeDirectories(At("nul/x"), 0755),
       At("nul") + " is not a directory"},
  });
  EXPECT_FALSE(out.is_open());
  EXPECT_EQ(Read(At("file.txt")), "mine");
  EXPECT_TRUE(Exists(At("dir")));
  ASSERT_FALSE(tree_.Stat(At("nul"), status));
  EXPECT_EQ(status.kind, FileStatus::Kind::kOther);
}

TEST_F(DirectoryTreeTest, PathsNotPlainlyBelowTheRootAreRefused) {
  const std::string cases[] = {
      outside_ + "/canary",
      card_ + "x/canary",  // a sibling whose name starts like the root's
      card_,
      At("../outside/canary"),
      At("a/../../outside/canary"),
      At("./canary"),
      At("a//canary"),
      At("a\\\\canary"),
  };
  for (const std::string& path : cases) {
    OutputFile out;
    const Error err = tree_.OpenFile(path, Mode::kReplace, out);
    EXPECT_TRUE(err) << path;
    EXPECT_FALSE(err.IsBlocked() || err.IsNotFound()) << path << ": " << err.text();
    EXPECT_EQ(err.text().rfind("open " + path + ": not ", 0), 0u) << err.text();
    // The root itself may be made: it exists.
    if (path != card_) {
      EXPECT_TRUE(tree_.MakeDirectories(path, 0755)) << path;
    }
    EXPECT_TRUE(tree_.RemoveFile(path)) << path;
  }
  EXPECT_TRUE(tree_.MakeDirectories(card_, 0755).ok());
  EXPECT_TRUE(tree_.Rename(At(".keep"), outside_ + "/keep"));
  EXPECT_FALSE(Exists(At("a")));
  ExpectOutsideUntouched();
}

TEST_F(DirectoryTreeTest, AFileWithOtherNamesIsNeverWrittenInPlace) {
  const Mode modes[] = {Mode::kCreate, Mode::kTruncate, Mode::kReplace};
  for (const Mode mode : modes) {
    const std::string name(1, static_cast<char>('h' + static_cast<int>(mode)));
    ASSERT_TRUE(
        CreateHardLinkW(Wide(At(name)).c_str(), Wide(outside_ + "/canary").c_str(), nullptr));
    OutputFile out;
    ASSERT_FALSE(tree_.OpenFile(At(name), mode, out)) << name;
    ASSERT_FALSE(WriteTo(out, "new"));
    ASSERT_FALSE(out.Close());
    EXPECT_EQ(Read(At(name)), "new");
    FileStatus status;
    ASSERT_FALSE(tree_.Stat(At(name), status));
    EXPECT_EQ(status.links, 1u) << "a file of its own";
  }
  ASSERT_TRUE(
      CreateHardLinkW(Wide(At("append")).c_str(), Wide(outside_ + "/canary").c_str(), nullptr));
  FileStatus status;
  ASSERT_FALSE(tree_.Stat(At("append"), status));
  EXPECT_EQ(status.links, 2u);
  OutputFile out;
  const Error err = tree_.OpenFile(At("append"), Mode::kAppend, out);
  EXPECT_TRUE(err.IsBlocked());
  EXPECT_EQ(err.text(), At("append") + " has other names (hard links); left as it is");
  EXPECT_EQ(Read(At("append")), "canary");
  ExpectOutsideUntouched();
}

TEST_F(DirectoryTreeTest, RenameNeverReplacesButChangesLetterCase) {
  temp_.Write("card/a", "a");
  temp_.Write("card/b", "b");
  const Error err = tree_.Rename(At("a"), At("b"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("rename " + At("a") + " " + At("b") + ": ", 0), 0u) << err.text();
  EXPECT_EQ(Read(At("a")), "a");
  EXPECT_EQ(Read(At("b")), "b");
  ASSERT_FALSE(tree_.Rename(At("a"), At("c")));
  EXPECT_EQ(Read(At("c")), "a");
  // The same file under a spelling that differs in letter case alone. Wine's MoveFileExW
  // answers that with success and keeps the old spelling.
  ASSERT_FALSE(tree_.Rename(At("c"), At("C")));
  EXPECT_EQ(Read(At("C")), "a");
  std::vector<DirEntry> entries;
  ASSERT_FALSE(ListDirectory(card_, entries));
  std::vector<std::string> names;
  for (const DirEntry& entry : entries) names.push_back(entry.name);
  const std::vector<std::string> expected = HostPath(card_).empty()
                                                ? std::vector<std::string>{".keep", "C", "b"}
                                                : std::vector<std::string>{".keep", "b", "c"};
  EXPECT_EQ(names, expected);
}

TEST_F(DirectoryTreeTest, ReadOnlyFilesAreRemovedLikeOthers) {
  temp_.Write("card/d/ro", "x");
  ASSERT_FALSE(SetPermissions(At("d/ro"), 0444));
  ASSERT_FALSE(tree_.RemoveFile(At("d/ro")));
  EXPECT_FALSE(Exists(At("d/ro")));
}

TEST_F(DirectoryTreeTest, TheRootMustBeAnExistingDirectory) {
  DirectoryTree tree;
  EXPECT_TRUE(DirectoryTree::Open(temp_.path() + "/none", tree).IsNotFound());
  EXPECT_TRUE(DirectoryTree::Open(outside_ + "/canary", tree));
  // Given with a trailing separator and the other kind of separator, it holds the same.
  std::string backslashed = card_;
  for (char& c : backslashed) c = c == '/' ? '\\' : c;
  ASSERT_FALSE(DirectoryTree::Open(backslashed + "\\", tree));
  EXPECT_EQ(tree.root(), backslashed + "\\");
  ASSERT_FALSE(tree.MakeDirectories(backslashed + "\\new\\dir", 0755));
  EXPECT_TRUE(Exists(At("new/dir")));
}

// The ways this system has to put a link to a directory on a card.
enum class LinkKind { kJunction, kSymbolicLink };

// A mount-point reparse buffer: the header, then the target's NT path and an empty print
// name, each ending in a NUL.
struct MountPointBuffer {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
  wchar_t names[MAX_PATH * 2];
};

// A junction at `link` (a new directory) to `target`; the system's error code, or 0.
DWORD MakeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(Wide(link).c_str(), nullptr)) return GetLastError();
  wchar_t full[MAX_PATH];
  GetFullPathNameW(Wide(target).c_str(), MAX_PATH, full, nullptr);
  const std::wstring nt_target = L"\\??\\" + std::wstring(full);
  MountPointBuffer buffer{};
  buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer.substitute_length = static_cast<WORD>(nt_target.size() * sizeof(wchar_t));
  buffer.print_offset = static_cast<WORD>(buffer.substitute_length + sizeof(wchar_t));
  std::memcpy(buffer.names, nt_target.data(), buffer.substitute_length);
  buffer.data_length = static_cast<WORD>(4 * sizeof(WORD) + buffer.print_offset + sizeof(wchar_t));
  HANDLE dir = CreateFileW(Wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD returned = 0;
  const bool made = DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, &buffer, 8 + buffer.data_length,
                                    nullptr, 0, &returned, nullptr);
  const DWORD code = made ? 0 : GetLastError();
  CloseHandle(dir);
  if (!made) RemoveDirectoryW(Wide(link).c_str());
  return code;
}

bool ShowsAsLink(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Wine answers CreateSymbolicLinkW with success and makes nothing, but runs host programs
// (without waiting for them): the host's own tools make and remove links there, which Wine
// shows as reparse points. `done` tells when the program has had its effect.
template <typename Done>
bool RunOnHost(const std::string& program, const std::vector<std::string>& args, Done done) {
  std::string command = program;
  for (const std::string& arg : args) command.append(" \"").append(arg).append("\"");
  std::wstring wide_command = Wide(command);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW((L"Z:\\bin\\" + Wide(program)).c_str(), wide_command.data(), nullptr, nullptr,
                      FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  for (int wait = 0; wait < 100 && !done(); ++wait) Sleep(50);
  return done();
}

class LinkOnTheWayTest : public DirectoryTreeTest, public ::testing::WithParamInterface<LinkKind> {
 protected:
  // The links go first: the folder's removal would go through them.
  void TearDown() override {
    for (const std::string& link : links_) {
      if (Exists(link) && !RemoveDirectoryW(Wide(link).c_str())) {
        RunOnHost("rm", {HostPath(link)}, [&] { return !Exists(link); });
      }
    }
  }

  // A link at `link` to the folder beside the card, or why none could be made.
  std::string MakeLink(const std::string& link) {
    links_.push_back(link);
    if (GetParam() == LinkKind::kJunction) {
      const DWORD code = MakeJunction(link, outside_);
      if (code != 0) {
        return "this system cannot make a junction (FSCTL_SET_REPARSE_POINT: error " +
               std::to_string(code) + "); Wine's own mklink /J fails the same way";
      }
    } else {
      const bool made = CreateSymbolicLinkW(Wide(link).c_str(), Wide(outside_).c_str(),
                                            SYMBOLIC_LINK_FLAG_DIRECTORY |
                                                SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
                        ShowsAsLink(link);
      const std::string host_target = HostPath(outside_);
      if (!made && (host_target.empty() || !RunOnHost("ln", {"-s", host_target, HostPath(link)},
                                                      [&] { return ShowsAsLink(link); }))) {
        return "this system does not let us create a symbolic link";
      }
    }
    return ShowsAsLink(link) ? "" : "the link made does not show as a reparse point";
  }

  std::vector<std::string> links_;
};

TEST_P(LinkOnTheWayTest, NothingIsWrittenThroughIt) {
  if (const std::string why = MakeLink(At("saves")); !why.empty()) GTEST_SKIP() << why;
  temp_.Write("card/real/keep", "keep");
  const std::string blocked = At("saves") + " is a link, not a directory";
  OutputFile out;
  std::string text;
  const auto nothing = [](const char*, size_t) { return Error(); };
  ExpectBlocked({
      {"new file", tree_.OpenFile(At("saves/victim.txt"), Mode::kReplace, out), blocked},
      {"existing file", tree_.OpenFile(At("saves/canary"), Mode::kAppend, out), blocked},
      {"new directory", tree_.MakeDirectories(At("saves/sub"), 0755), blocked},
      {"removal", tree_.RemoveFile(At("saves/canary")), blocked},
      {"rename out", tree_.Rename(At("saves/canary"), At("taken")), blocked},
      {"rename in", tree_.Rename(At("real/keep"), At("saves/keep")), blocked},
      {"file times", tree_.SetFileTimes(At("saves/canary"), 1000000000), blocked},
      {"read", tree_.ReadSmallFile(At("saves/canary"), 100, text), blocked},
      {"read through", tree_.ReadFile(At("saves/canary"), false, nothing), blocked},
      {"read from the device", tree_.ReadFile(At("saves/canary"), true, nothing), blocked},
      {"the link read through", tree_.ReadFile(At("saves"), true, nothing),
       At("saves") + " is a link, not a regular file"},
      {"the link written as a file", tree_.OpenFile(At("saves"), Mode::kReplace, out),
       At("saves") + " is a link, not a regular file"},
      {"the link removed as a file", tree_.RemoveFile(At("saves")),
       At("saves") + " is a link, not a regular file"},
      {"the link renamed", tree_.Rename(At("saves"), At("moved")),
       At("saves") + " is a link; left as it is"},
  });
  FileStatus status;
  ASSERT_FALSE(tree_.Stat(At("saves"), status));
  EXPECT_EQ(status.kind, FileStatus::Kind::kLink);
  EXPECT_FALSE(status.is_directory);
  EXPECT_TRUE(ShowsAsLink(At("saves"))) << "left as it is";
  EXPECT_FALSE(Exists(At("taken")));
  EXPECT_EQ(Read(At("real/keep")), "keep");
  ExpectOutsideUntouched();
}

// The root itself may be a link: it is followed once, when the tree is opened.
TEST_P(LinkOnTheWayTest, ARootThatIsALinkIsFollowed) {
  const std::string link = temp_.path() + "/mounted";
  if (const std::string why = MakeLink(link); !why.empty()) GTEST_SKIP() << why;
  DirectoryTree tree;
  ASSERT_FALSE(DirectoryTree::Open(link, tree));
  OutputFile out;
  ASSERT_FALSE(tree.OpenFile(link + "/new", Mode::kCreateNew, out));
  ASSERT_FALSE(out.Close());
  EXPECT_TRUE(Exists(outside_ + "/new"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LinkOnTheWayTest,
                         ::testing::Values(LinkKind::kJunction, LinkKind::kSymbolicLink),
                         [](const ::testing::TestParamInfo<LinkKind>& info) {
                           return info.param == LinkKind::kJunction ? "Junction" : "SymbolicLink";
                         });

}  // namespace
}  // namespace korval::platform
