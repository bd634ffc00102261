// Download and UpdateFile: the progress line, the failure lines, the removal of the
// destination after a failure, and the cleanup when the process is interrupted.
#include "update/download.h"
#include "file/partial_marker.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "update/transfer_fixture.h"
#include "harness/nginx_server.h"

// The interrupt test copies this POSIX variable to build the child's environment, which is the
// parent's plus one entry.
extern char** environ;

namespace korval::update {
namespace {

using file::PartialMarkerPath;
using korval::testing::Exists;
using korval::testing::Pattern;
using korval::testing::ReadFile;
using korval::testing::WriteFile;

// A copy of this test program started with this variable runs one Download of
// "URL DESTINATION" before any test and ends; the interrupt test signals it.
constexpr const char* kChildVariable = "KORVAL_DOWNLOAD_CHILD";

// The initializer of this namespace-scope constant runs during start-up, before main and so before
// any test. An ordinary run finds the variable unset and gets false. Nothing reads the value, as
// only the side effect matters.
[[maybe_unused]] const bool child_ran = [] {
  const char* job = std::getenv(kChildVariable);
  if (job == nullptr) return false;
  const std::string text = job;
  // The first space splits the job, so the URL must hold none while the destination may.
  const size_t space = text.find(' ');
  DownloadResult result;
  const Error err = Download("child", text.substr(space + 1), text.substr(0, space), result);
  // _Exit skips atexit handlers and static destructors, and main never starts. A child that runs
  // to its end gives 0 or 1, which the interrupt test can tell from the 130 it expects.
  std::_Exit(err ? 1 : 0);
}();

// Only these three members are set. A test that needs a size or digest assigns it to the returned
// entry.
file::File Entry(std::string id, std::string path, std::string name) {
  file::File entry;
  entry.id = std::move(id);
  entry.path = std::move(path);
  entry.name = std::move(name);
  return entry;
}

class DownloadTest : public korval::testing::TransferFixture {
 protected:
  // Runs Download and returns what it printed.
  std::string Capture(const std::string& name, const std::string& dest, const std::string& url,
                      int64_t& bytes, Error& err) {
    ::testing::internal::CaptureStdout();
    DownloadResult result;
    err = Download(name, dest, url, result);
    bytes = result.bytes;
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(DownloadTest, QuickTransferPrintsNoByteFigure) {
  server_->SetRoutes(R"({"/f": {"body": "0123456789"}})");
  // Starts at -1, a value no transfer yields, so the checks on bytes prove that the call stored a
  // count.
  int64_t bytes = -1;
  Error err;
  const std::string out = Capture("core.rbf", dir_ + "/x/core.rbf", server_->Url("/f"), bytes, err);

  EXPECT_EQ(out, "  - Downloading core.rbf...OK\n");
  EXPECT_FALSE(err);
  EXPECT_EQ(bytes, 10);
  EXPECT_EQ(ReadFile(dir_ + "/x/core.rbf"), "0123456789");
}

TEST_F(DownloadTest, FailureIsReportedAndTheDestinationRemoved) {
  // The third route announces 5000 bytes and breaks off after 100. The last declares a length of 3
  // while the destination already holds the 11 bytes of "longer file".
  const struct {
    std::string route;
    std::string existing;  // "" for none
    std::string error;
  } cases[] = {
      {R"({"status": 404, "body": "gone"})", "an older copy", "server returned 404 Not Found"},
      {R"({"status": 404})", "", "server returned 404 Not Found"},
      {fmt::format(R"({{"body": "{}", "cut_after": 100}})", std::string(5000, 'c')), "",
       "unexpected EOF"},
      {R"({"body": "short", "head": {"headers": {"Content-Length": "3"}}})", "longer file",
       "bad content length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Doubled braces come out single, giving {"/f": ROUTE}. The route is an argument, not part of
    // the format string, so its own single braces pass through untouched.
    server_->SetRoutes(fmt::format(R"({{"/f": {}}})", c.route));
    const std::string dest = dir_ + "/core.rbf";
    // All cases share one destination. Those with no existing file start clean only because the
    // case before had its file removed, which the last check of the loop confirms.
    if (!c.existing.empty()) WriteFile(dest, c.existing);
    int64_t bytes = -1;
    Error err;
    const std::string out = Capture("core.rbf", dest, server_->Url("/f"), bytes, err);

    EXPECT_EQ(out, fmt::format("  - Downloading core.rbf...FAIL ({})\n"
                               "  - Deleting failed donwload\n",
                               c.error));
    EXPECT_EQ(err.text(), c.error);
    // The count is 0 even for the cut body, of which 100 bytes had arrived.
    EXPECT_EQ(bytes, 0);
    EXPECT_FALSE(Exists(dest));
  }
}

// A destination that is a directory stays after a failure, and so does the file inside
// it that the answer named, kept marked: the transfer never saw that file as its own.
TEST_F(DownloadTest, FailureIntoADirectoryKeepsTheNamedFileMarked) {
  server_->SetRoutes(fmt::format(
      R"({{"/f": {{"body": "{}", "cut_after": 100,
                  "headers": {{"Content-Disposition": "attachment; filename=\"core.rbf\""}}}}}})",
      std::string(5000, 'c')));
  const std::string dest = dir_ + "/cores";
  // The directory must exist beforehand: that makes the download treat the destination as a place
  // to put the file named by Content-Disposition.
  std::filesystem::create_directory(dest);
  int64_t bytes = -1;
  Error err;
  const std::string out = Capture("cores", dest, server_->Url("/f"), bytes, err);

  // The deletion line is printed here too, although the directory and the file in it stay.
  EXPECT_EQ(out, "  - Downloading cores...FAIL (unexpected EOF)\n  - Deleting failed donwload\n");
  EXPECT_TRUE(std::filesystem::is_directory(dest));
  // Exactly the bytes sent before the cut remain, 100 of 5000.
  EXPECT_EQ(ReadFile(dest + "/core.rbf"), std::string(100, 'c'));
  EXPECT_TRUE(Exists(PartialMarkerPath(dest + "/core.rbf")));
}

TEST_F(DownloadTest, UpdateFileFetchesTheEntryIntoTheCard) {
  // The server base URL names the build's host: reach it through the harness proxy.
  setenv("HTTPS_PROXY", server_->ProxyUrl().c_str(), 1);
  const std::string body = Pattern(4000);
  server_->SetRoutes(fmt::format(
      R"({{"/api/files/download/neo/id1": {{"file": "{}"}}, "/api/files/download/neo/id2": {{"file": "{}"}}}})",
      Source("f", body), Source("f", body)));
  // This path has 6 + 40 = 46 characters, and "/y.rbf" makes 52. The expected display drops the
  // first 46 + 6 - 40 = 12 and keeps the last 40 behind a one-character ellipsis: 34 times "d",
  // then "/y.rbf".
  const std::string long_path = "cores/" + std::string(40, 'd');
  const struct {
    file::File entry;
    std::string display;
    std::string written;  // relative to the root, "" when the transfer fails
  } cases[] = {
      {Entry("id1", "cores/sub", "x.rbf"), "cores/sub/x.rbf", "cores/sub/x.rbf"},
      {Entry("id2", "", "boot.rom"), "/boot.rom", "/boot.rom"},
      {Entry("id1", long_path, "y.rbf"),
       "\xE2\x80\xA6" + (long_path + "/y.rbf").substr(long_path.size() + 6 - 40),
       long_path + "/y.rbf"},
      {Entry("missing", "cores", "z.rbf"), "cores/z.rbf", ""},
  };
  // "missing" has no route, hence its 404, and it must stay the last case because the check after
  // the loop looks at the most recent request. The empty path puts boot.rom in the root and shows
  // as "/boot.rom".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    ::testing::internal::CaptureStdout();
    DownloadResult result;
    (void)UpdateFile("neo", file::CardBoundary(dir_), c.entry, {}, result);
    const int64_t bytes = result.bytes;
    const std::string out = ::testing::internal::GetCapturedStdout();

    const std::string head = "  - Downloading " + c.display + "...";
    if (c.written.empty()) {
      EXPECT_EQ(out, head + "FAIL (server returned 404 Not Found)\n  - Deleting failed donwload\n");
      EXPECT_EQ(bytes, 0);
      EXPECT_FALSE(Exists(dir_ + "/cores/z.rbf"));
    } else {
      EXPECT_EQ(out, head + "OK\n");
      EXPECT_EQ(bytes, 4000);
      EXPECT_EQ(ReadFile(dir_ + "/" + c.written), body);
    }
  }
  // The request path ends in the first argument of UpdateFile and the entry's id; the entry's path
  // and name play no part in it.
  EXPECT_EQ(server_->Requests().back().path, "/api/files/download/neo/missing");
  // The environment belongs to the whole process, so the proxy would otherwise carry over into
  // later tests.
  unsetenv("HTTPS_PROXY");
}

// The catalog's size and digest of an entry decide whether its file counts: one that
// differs fails on its line and goes as after every failed download.
TEST_F(DownloadTest, UpdateFileHoldsTheEntryToItsSizeAndDigest) {
  setenv("HTTPS_PROXY", server_->ProxyUrl().c_str(), 1);
  const std::string body = Pattern(5000);
  server_->SetRoutes(
      fmt::format(R"({{"/api/files/download/neo/id1": {{"file": "{}"}}}})", Source("f", body)));
  digest::Sha256Digest digest{};
  ASSERT_FALSE(digest::Sha256Of(body, digest));
  digest::Sha256Digest other = digest;
  // Flipping one bit gives a different digest whatever the body hashes to.
  other[0] ^= 1;
  const std::string head = "  - Downloading cores/x.rbf...";
  const std::string deleting = "\n  - Deleting failed donwload\n";
  // Each failing case breaks one property alone: the third has the right size and a wrong digest,
  // the fourth the right digest and a size one byte short. The second shows that an entry with
  // neither is accepted unchecked.
  const struct {
    std::optional<int64_t> size;
    std::optional<digest::Sha256Digest> sha256;
    std::string out;
  } cases[] = {
      {5000, digest, head + "OK\n"},
      {std::nullopt, std::nullopt, head + "OK\n"},
      {5000, other,
       head +
           fmt::format("FAIL (the file differs from the catalog: SHA-256 {}, expected {})",
                       digest::Sha256Hex(digest), digest::Sha256Hex(other)) +
           deleting},
      {4999, digest,
       head + "FAIL (the file differs from the catalog: 5000 bytes, expected 4999 bytes)" +
           deleting},
  };
  // The cases share one destination, so the second and third begin with the complete file that the
  // case before left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    file::File entry = Entry("id1", "cores", "x.rbf");
    entry.size = c.size;
    entry.sha256 = c.sha256;
    ::testing::internal::CaptureStdout();
    DownloadResult result;
    const Error err = UpdateFile("neo", file::CardBoundary(dir_), entry, {}, result);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, c.out);
    if (err) {
      EXPECT_FALSE(Exists(dir_ + "/cores/x.rbf"));
      EXPECT_FALSE(Exists(PartialMarkerPath(dir_ + "/cores/x.rbf")));
    } else {
      EXPECT_EQ(ReadFile(dir_ + "/cores/x.rbf"), body);
      // The result carries a digest only when the entry had one to compare with.
      EXPECT_EQ(result.content_sha256, c.sha256 ? std::optional(digest) : std::nullopt);
    }
  }
  unsetenv("HTTPS_PROXY");
}

// A file read back is committed at once, before its line ends: no batch holds its marker.
TEST_F(DownloadTest, ReadBackCommitsAtOnce) {
  server_->SetRoutes(R"({"/f": {"body": "0123456789"}})");
  const std::string dest = dir_ + "/core.rbf";
  for (const bool read_back : {false, true}) {
    SCOPED_TRACE(read_back);
    // Download receives a pointer to this batch, so it is declared first and outlives the call.
    // Each round gets a fresh one, so that empty() speaks for that round alone.
    file::CommitBatch batch({}, dir_);
    DownloadResult result;
    ::testing::internal::CaptureStdout();
    const Error err = Download("core.rbf", dest, server_->Url("/f"), result,
                               {.batch = &batch, .marker_required = true, .read_back = read_back});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  - Downloading core.rbf...OK\n");

    EXPECT_FALSE(err) << err.text();
    // Without read-back the marker stays and the batch holds the file until Commit. With it the
    // marker is already gone, the batch is empty and the digest is known.
    EXPECT_EQ(Exists(PartialMarkerPath(dest)), !read_back);
    EXPECT_EQ(batch.empty(), read_back);
    EXPECT_EQ(result.content_sha256.has_value(), read_back);
    // Committing an empty batch, as in the second round, must succeed as well.
    EXPECT_FALSE(batch.Commit());
  }
}

// The figures of the redraws in a captured line ("\r  - Downloading N...64 kB..."), in
// bytes as the text rounds them.
std::vector<double> RedrawnFigures(const std::string& out, const std::string& name) {
  std::vector<double> figures;
  const std::string head = "\r  - Downloading " + name + "...";
  // The head begins with a carriage return, so the first print of the line, which has none, is not
  // counted as a redraw.
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    double value = 0;
    char unit[3] = {};
    // "64 kB" scans as 64 and "kB" and gives 64000; a plain "B" leaves the number as it is. The
    // width of 2 fits the three-character buffer with its terminator. A redraw without a figure
    // fails the count of 2.
    EXPECT_EQ(std::sscanf(out.c_str() + at + head.size(), "%lf %2[kMB]", &value, unit), 2);
    figures.push_back(value * (unit[0] == 'k' ? 1e3 : unit[0] == 'M' ? 1e6 : 1));
  }
  return figures;
}

// One server serves the whole suite, while each test gets its own output directory and a freshly
// written slow file.
class DownloadProgressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = std::make_unique<korval::testing::NginxServer>();
    // The server must exist before its CA file can be named. The client needs that certificate to
    // verify the HTTPS connection.
    setenv("SSL_CERT_FILE", nginx_->CaFile().c_str(), 1);
  }
  static void TearDownTestSuite() { nginx_.reset(); }

  void SetUp() override {
    out_ = nginx_->DocRoot() + "/../out-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(out_);
    // Served at 32 KiB/s after a first 32 KiB: well over a second.
    body_ = Pattern(120000);
    // Written anew before each test, because the resume test replaces it with a longer body.
    WriteFile(nginx_->DocRoot() + "/slow/core.rbf", body_);
  }

  static inline std::unique_ptr<korval::testing::NginxServer> nginx_;
  std::string out_;
  std::string body_;
};

TEST_F(DownloadProgressTest, SlowBodyRedrawsTheLine) {
  const std::string dest = out_ + "/core.rbf";
  DownloadResult result;
  ::testing::internal::CaptureStdout();
  const Error err = Download("core.rbf", dest, nginx_->Url("/slow/core.rbf"), result);
  const int64_t bytes = result.bytes;
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(bytes, 120000);
  EXPECT_TRUE(out.starts_with("  - Downloading core.rbf...\r  - Downloading core.rbf...")) << out;
  EXPECT_TRUE(out.ends_with("...OK\n")) << out;
  const std::vector<double> figures = RedrawnFigures(out, "core.rbf");
  ASSERT_FALSE(figures.empty());
  // Rounding may repeat a figure, so equal neighbours pass and only a step back fails.
  for (size_t i = 1; i < figures.size(); ++i) EXPECT_LE(figures[i - 1], figures[i]) << out;
  EXPECT_LE(figures.back(), 120000);
}

TEST_F(DownloadProgressTest, ResumeNeverShowsLessThanThePresentBytes) {
  // With 100000 bytes present, the usual 120000 would leave 20000, which fit in the unthrottled
  // first 32 KiB and might show no redraw. From 200000, 100000 remain, about two seconds' worth.
  body_ = Pattern(200000);
  WriteFile(nginx_->DocRoot() + "/slow/core.rbf", body_);
  const std::string dest = out_ + "/core.rbf";
  WriteFile(dest, body_.substr(0, 100000));
  DownloadResult result;
  ::testing::internal::CaptureStdout();
  const Error err = Download("core.rbf", dest, nginx_->Url("/slow/core.rbf"), result);
  const int64_t bytes = result.bytes;
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(err) << err.text();
  // The count covers the whole file, not just the half fetched now.
  EXPECT_EQ(bytes, 200000);
  EXPECT_EQ(ReadFile(dest), body_);
  const std::vector<double> figures = RedrawnFigures(out, "core.rbf");
  ASSERT_FALSE(figures.empty()) << out;
  for (double figure : figures) EXPECT_GE(figure, 100000) << out;
}

// Transfers begun together run at once; each is shown in its turn, whole, in the order
// asked for, whichever ends first.
TEST_F(DownloadProgressTest, TransfersBegunTogetherAreShownInTurn) {
  WriteFile(nginx_->DocRoot() + "/fast.rbf", "fast");
  std::vector<PendingDownload> pending;
  std::vector<std::string> destinations;
  for (int i = 0; i < 4; ++i) {
    destinations.push_back(fmt::format("{}/file{}.rbf", out_, i));
    // The slow body first: the later ones end while it is still under way.
    const std::string url = nginx_->Url(i == 0 ? "/slow/core.rbf" : "/fast.rbf");
    pending.push_back(PendingDownload::Begin(destinations.back(), url, {}));
  }
  std::string out;
  for (size_t i = 0; i < pending.size(); ++i) {
    DownloadResult result;
    ::testing::internal::CaptureStdout();
    const Error err = pending[i].ShowAndFinish(fmt::format("file{}", i), result);
    // Output is captured per turn and joined, so a line printed out of turn would break the
    // expected ending.
    out += ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(ReadFile(destinations[i]), i == 0 ? body_ : "fast");
  }
  // The slow transfer's redraws vary, so only the start and end of its line are fixed. The others
  // have ended by their turn and show no figure.
  EXPECT_TRUE(out.starts_with("  - Downloading file0...")) << out;
  EXPECT_TRUE(
      out.ends_with("...OK\n  - Downloading file1...OK\n  - Downloading file2...OK\n"
                    "  - Downloading file3...OK\n"))
      << out;
}

TEST_F(DownloadProgressTest, InterruptKeepsTheUnfinishedFileMarked) {
  const std::string dest = out_ + "/core.rbf";
  const std::string log = out_ + "/stdout";
  const std::string job =
      std::string(kChildVariable) + "=" + nginx_->Url("/slow/core.rbf") + " " + dest;
  // The vector holds pointers, not copies, so job must live until the spawn. The closing null
  // marks the end of the list.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(job.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to a file, which can still be read after the child has ended.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // On Linux this link leads to the running program, so the child is this same test binary.
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self, &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Wait until the body is being written, then interrupt.
  for (int i = 0; i < 400 && !(Exists(dest) && std::filesystem::file_size(dest) > 0); ++i) {
    // At most 400 waits of 25 ms, ten seconds in all, ending as soon as the file holds a byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(Exists(dest));
  kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  // The child must end by its own exit, not be killed by the signal. 130 is the shell convention,
  // 128 plus SIGINT's 2.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // Kept for the next run to resume, and marked so that no scan counts it as present.
  EXPECT_TRUE(Exists(dest));
  EXPECT_TRUE(Exists(PartialMarkerPath(dest)));
  // Read only after waitpid, when the child can write no more.
  const std::string out = ReadFile(log);
  EXPECT_TRUE(out.starts_with("  - Downloading child...")) << out;
  // The message opens with a newline because the progress line was still unfinished.
  EXPECT_TRUE(out.ends_with(
      fmt::format("\n> *** INTERRUPTED: kept unfinished {} to resume on the next run ***\n", dest)))
      << out;
}

}  // namespace
}  // namespace korval::update
