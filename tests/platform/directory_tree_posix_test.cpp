// The directory tree on a real temporary directory: what it refuses to go through, what it
// never replaces, and which paths it holds.
#include "platform/directory_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "harness/temp_dir.h"

namespace korval::platform {
namespace {

namespace fs = std::filesystem;

// Reads past the tree, with plain streams that follow links, so it shows what is really on disk. A
// missing file reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next call looks at it.
void WriteAll(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

// The tree's root and the canary lie in two separate temporary directories. An operation that
// wrongly followed a planted link would change or remove the canary, which the tests then see.
class DirectoryTreeTest : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so no test runs on a tree that did not
  // open.
  void SetUp() override {
    root_ = card_.path() + "/card";
    fs::create_directory(root_);
    canary_ = outside_.path() + "/canary";
    WriteAll(canary_, "outside");
    ASSERT_TRUE(DirectoryTree::Open(root_, tree_).ok());
  }
  // The error comes back through a parameter because ASSERT_TRUE needs a function that returns
  // void. A refused open is the caller's to judge; a failed write or close fails the test here.
  void Write(const std::string& path, OutputFile::Mode mode, Error& err) {
    OutputFile file;
    err = tree_.OpenFile(path, mode, file);
    if (err) return;
    size_t written = 0;
    ASSERT_TRUE(file.Write("new", 3, written).ok());
    ASSERT_TRUE(file.Close().ok());
  }

  // Members are destroyed in reverse order, so the tree goes before the directories it was opened
  // on.
  korval::testing::TempDir card_, outside_;
  std::string root_, canary_;
  DirectoryTree tree_;
};

// Every operation refuses a link on the way, and the link and what it leads to stay.
TEST_F(DirectoryTreeTest, NoOperationGoesThroughALink) {
  // The canary exists behind the link, so an operation that followed it would find a real file and
  // not fail merely for want of one.
  fs::create_directory_symlink(outside_.path(), root_ + "/saves");
  const std::string through = root_ + "/saves/canary";
  const std::string refused = root_ + "/saves is a link, not a directory";
  FileStatus status;
  std::string text;
  Error write;
  Write(through, OutputFile::Mode::kReplace, write);
  // The operations run in the order of the rows while the table is built, and the checks start
  // after the last one. The write has to run before that, since it returns its error through a
  // parameter.
  const struct {
    const char* what;
    Error err;
  } cases[] = {
      {"stat", tree_.Stat(through, status)},
      {"mkdir", tree_.MakeDirectories(root_ + "/saves/new", 0755)},
      {"open", std::move(write)},
      {"read", tree_.ReadSmallFile(through, 100, text)},
      {"read through", tree_.ReadFile(through, false, [](const char*, size_t) { return Error(); })},
      {"remove", tree_.RemoveFile(through)},
      {"remove name", tree_.RemoveName(through)},
      {"rename", tree_.Rename(through, root_ + "/x")},
      {"times", tree_.SetFileTimes(through, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.err.IsBlocked()) << c.what << ": " << c.err.text();
    EXPECT_EQ(c.err.text(), refused) << c.what;
  }
  EXPECT_EQ(ReadAll(canary_), "outside");
  EXPECT_EQ(fs::directory_iterator(outside_.path())->path().filename(), "canary");
  EXPECT_TRUE(fs::is_symlink(root_ + "/saves"));
}

TEST_F(DirectoryTreeTest, WhatStandsAtAFilesPlace) {
  const std::string at = root_ + "/f";
  const struct {
    const char* what;
    // The lambdas capture nothing, which lets them convert to this plain function pointer; both
    // paths are therefore passed in.
    void (*plant)(const std::string& at, const std::string& canary);
    const char* refused;  // nullptr: written
  } cases[] = {
      {"link", [](auto& at, auto& canary) { fs::create_symlink(canary, at); },
       " is a link, not a regular file"},
      {"dangling link", [](auto& at, auto& canary) { fs::create_symlink(canary + ".new", at); },
       " is a link, not a regular file"},
      {"FIFO", [](auto& at, auto&) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); },
       " is not a regular file"},
      {"directory", [](auto& at, auto&) { fs::create_directory(at); }, " is a directory"},
      {"hard link", [](auto& at, auto& canary) { fs::create_hard_link(canary, at); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This removes a link itself and not its target, and also an empty directory, so one call
    // clears whatever the previous row planted.
    fs::remove(at);
    fs::remove(outside_.path() + "/canary.new");
    c.plant(at, canary_);
    Error err;
    Write(at, OutputFile::Mode::kTruncate, err);
    if (c.refused) {
      EXPECT_TRUE(err.IsBlocked()) << err.text();
      EXPECT_EQ(err.text(), at + c.refused);
    } else {
      EXPECT_TRUE(err.ok()) << err.text();
      // The hard link shares its file with the canary. The name can read "new" while the canary
      // still reads "outside" only if a fresh file took the name and the shared one was not
      // truncated.
      EXPECT_EQ(ReadAll(at), "new");
    }
    EXPECT_EQ(ReadAll(canary_), "outside");
    EXPECT_FALSE(fs::exists(outside_.path() + "/canary.new"));
  }
  // A hard link's kept part can only be continued in place: never.
  fs::remove(at);
  fs::create_hard_link(canary_, at);
  Error err;
  Write(at, OutputFile::Mode::kAppend, err);
  EXPECT_TRUE(err.IsBlocked()) << err.text();
  EXPECT_EQ(ReadAll(canary_), "outside");
}

// A file read through comes whole and in order, in pieces, from the cache or past it; the
// reader's error stops it; a link or a FIFO is never read.
TEST_F(DirectoryTreeTest, ReadsAFileThroughInPieces) {
  // Two full pieces and a rest of 5 bytes make the three pieces expected below.
  std::string content(2 * kReadPieceBytes + 5, '\0');
  // The factor 7 alone repeats every 256 bytes; the second term adds one per 4096-byte block. Byte
  // 0 is 0 and byte 4096 is 1, so swapped neighbouring blocks show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  WriteAll(root_ + "/big", content);
  WriteAll(root_ + "/empty", "");
  for (const bool from_device : {false, true}) {
    for (const std::string name : {"big", "empty"}) {
      std::string read;
      size_t pieces = 0;
      ASSERT_TRUE(tree_
                      .ReadFile(root_ + "/" + name, from_device,
                                [&](const char* data, size_t size) {
                                  read.append(data, size);
                                  ++pieces;
                                  return Error();
                                })
                      .ok());
      EXPECT_EQ(read, name == "big" ? content : "") << name;
      // An empty file succeeds without a single call of the reader.
      EXPECT_EQ(pieces, name == "big" ? 3u : 0u) << name;
    }
  }
  size_t calls = 0;
  const Error stopped = tree_.ReadFile(root_ + "/big", false, [&](const char*, size_t) {
    ++calls;
    return Error("enough");
  });
  EXPECT_EQ(stopped.text(), "enough");
  EXPECT_EQ(calls, 1u);
  fs::create_symlink(canary_, root_ + "/link");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  const auto nothing = [](const char*, size_t) { return Error(); };
  EXPECT_EQ(tree_.ReadFile(root_ + "/link", true, nothing).text(),
            root_ + "/link is a link, not a regular file");
  EXPECT_EQ(tree_.ReadFile(root_ + "/fifo", true, nothing).text(),
            root_ + "/fifo is not a regular file");
}

TEST_F(DirectoryTreeTest, DirectoriesAreMadeBelowTheRootOnly) {
  EXPECT_TRUE(tree_.MakeDirectories(root_ + "/a/b/c", 0755).ok());
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b/c"));
  EXPECT_TRUE(tree_.MakeDirectories(root_ + "/a/b", 0755).ok()) << "there already";
  EXPECT_TRUE(tree_.MakeDirectories(root_, 0755).ok()) << "the root itself";
  WriteAll(root_ + "/file", "mine");
  const Error on_file = tree_.MakeDirectories(root_ + "/file/sub", 0755);
  EXPECT_TRUE(on_file.IsBlocked()) << on_file.text();
  // The error names the component that stands in the way, not the whole path that was asked for.
  EXPECT_EQ(on_file.text(), "mkdir " + root_ + "/file: not a directory");
  EXPECT_EQ(ReadAll(root_ + "/file"), "mine");

  // Taken step by step, a/.. is the root and the next .. is its parent, so the directory would
  // appear beside the root, where the check below looks.
  const Error dotted = tree_.MakeDirectories(root_ + "/a/../../escaped", 0755);
  EXPECT_TRUE(dotted) << "a path that could leave its level";
  EXPECT_FALSE(fs::exists(card_.path() + "/escaped"));
  EXPECT_TRUE(tree_.MakeDirectories(card_.path() + "/beside", 0755)) << "not below the root";
  EXPECT_FALSE(fs::exists(card_.path() + "/beside"));
}

TEST_F(DirectoryTreeTest, RenameNeverReplaces) {
  WriteAll(root_ + "/a", "a");
  WriteAll(root_ + "/b", "b");
  // A plain POSIX rename would silently replace the second file.
  const Error err = tree_.Rename(root_ + "/a", root_ + "/b");
  EXPECT_EQ(err.text(), "rename " + root_ + "/a " + root_ + "/b: file exists");
  EXPECT_EQ(ReadAll(root_ + "/b"), "b");
  // A name that differs only in case counts as free.
  EXPECT_TRUE(tree_.Rename(root_ + "/a", root_ + "/A").ok());
  EXPECT_EQ(ReadAll(root_ + "/A"), "a");
}

TEST_F(DirectoryTreeTest, TheRootMayBeALinkResolvedWhenOpened) {
  const std::string link = card_.path() + "/link";
  fs::create_directory_symlink(root_, link);
  DirectoryTree through_link;
  ASSERT_TRUE(DirectoryTree::Open(link, through_link).ok());
  EXPECT_TRUE(through_link.MakeDirectories(link + "/d", 0755).ok());
  EXPECT_TRUE(fs::is_directory(root_ + "/d"));
  EXPECT_TRUE(through_link.Holds(link + "/d/x"));
  // The root's text is a prefix of this path too, but the match has to end at a separator: "link"
  // does not hold "linkx".
  EXPECT_FALSE(through_link.Holds(link + "x/d"));
  EXPECT_FALSE(through_link.Holds(root_ + "/d")) << "paths are spelled by the root as given";
}

}  // namespace
}  // namespace korval::platform
