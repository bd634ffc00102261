// The transfer engine against the local HTTPS update server: which requests go out, what
// happens to the destination, the byte count and the error texts.
#include "update/transfer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include <fmt/format.h>

#include "digest/sha256.h"
#include "file/partial_marker.h"
#include "update/transfer_content.h"
#include "update/transfer_fixture.h"
#include "platform/platform.h"
#include "harness/nginx_server.h"

namespace korval::update {
namespace {

using file::PartialMarkerPath;
using file::PartialOrigin;
using file::WritePartialMarker;
using korval::testing::Exists;
using korval::testing::Mode;
using korval::testing::Pattern;
using korval::testing::ReadFile;
using korval::testing::SetTimes;
using korval::testing::Times;
using korval::testing::WriteFile;
using Strings = std::vector<std::string>;

// The same instant as kModified2001, in Unix seconds, so a file whose times were set from that
// header compares equal to this number.
constexpr int64_t kOldTime = 1000000000;  // 2001-09-09
constexpr const char* kModified2001 = "Sun, 09 Sep 2001 01:46:40 GMT";
// Bare JSON members without the enclosing braces, in the form FileRoute takes as `extra`.
constexpr const char* kRangesSince2001 =
    R"("ranges": true, "last_modified": "Sun, 09 Sep 2001 01:46:40 GMT")";

// Waits before returning, so the callers can read the error, the byte count and the file at once.
// It checks nothing itself: many tests expect the transfer to fail and compare the error text.
Transfer Fetch(const std::string& destination, const std::string& url,
               TransferOptions options = {}) {
  Transfer transfer = Transfer::Start(destination, url, options);
  transfer.Wait();
  return transfer;
}

// Sha256Of returns something that tests true on failure. The check is an EXPECT, because a
// function that returns a value cannot use gtest's ASSERT macros; a failure marks the test as
// failed and goes on with `out`.
digest::Sha256Digest DigestOf(std::string_view data) {
  digest::Sha256Digest out{};
  EXPECT_FALSE(digest::Sha256Of(data, out));
  return out;
}

std::string HexOf(std::string_view data) { return digest::Sha256Hex(DigestOf(data)); }

// `text` with the byte at `at` changed.
std::string Altered(std::string text, size_t at) {
  // Flipping one bit guarantees a different byte whatever stood there, and keeps the length, so a
  // size check cannot notice the change. `at` must lie inside the text.
  text[at] = static_cast<char>(text[at] ^ 0x20);
  return text;
}

// Builds the JSON object for one route; `extra` holds further members without a leading comma.
// With file /p and `"ranges": true` the result is {"file": "/p", "ranges": true}. Both strings go
// in as format arguments, so braces inside `extra` are written singly, while those in the format
// string itself are doubled.
std::string FileRoute(const std::string& file, const std::string& extra = "") {
  return fmt::format(R"({{"file": "{}"{}{}}})", file, extra.empty() ? "" : ", ", extra);
}

class TransferTest : public korval::testing::TransferFixture {
 protected:
  std::string Url(const std::string& path) const { return server_->Url(path); }
  void Routes(const std::string& json) const { server_->SetRoutes(json); }
};

// With no file at the destination there is nothing to compare or continue, so no HEAD goes out
// first. The two missing directory levels, a and b, are made on the way.
TEST_F(TransferTest, NothingThereSendsOnlyAGetAndCreatesDirectoriesAndFile) {
  const std::string body = Pattern(100000);
  Routes(fmt::format(R"({{"/f": {}}})", FileRoute(Source("f", body), R"("ranges": true)")));
  const std::string dest = dir_ + "/a/b/f.bin";

  Transfer t = Fetch(dest, Url("/f"));

  ASSERT_FALSE(t.error()) << t.error().text();
  EXPECT_EQ(Sent(), Strings{"GET /f"});
  EXPECT_EQ(ReadFile(dest), body);
  EXPECT_EQ(t.BytesComplete(), 100000);
  EXPECT_EQ(t.destination(), dest);
  EXPECT_EQ(Mode(dir_ + "/a"), 0755u);
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0755u);
  EXPECT_EQ(Mode(dest), 0644u);
  // Only one request was sent, so the first is the GET. `at` throws when a header is missing,
  // which gtest reports as a failure of this test.
  const auto request = server_->Requests().at(0);
  EXPECT_EQ(request.headers.at("user-agent"), "korval-transfer/1");
  EXPECT_EQ(request.headers.at("accept-encoding"), "gzip");
}

// Every row of the rules for a file that already stands at the destination.
TEST_F(TransferTest, ExistingFile) {
  // The three lengths drive the table: a prefix of 20000 bytes is shorter than the 50000 of the
  // body and may be continued, the body itself counts as complete, and 70000 stale bytes are
  // longer than the answer. A continued transfer therefore asks for bytes=20000- and receives the
  // last 30000.
  const std::string body = Pattern(50000);
  const std::string file = Source("f", body);
  const std::string prefix = body.substr(0, 20000);
  const std::string stale(70000, 'x');  // longer than the body: truncation shows
  // Each row gives the state before the transfer, the server's route and what must hold
  // afterwards. `sent` also steers the checks below: a single entry means that the HEAD alone
  // settled the matter and no body was fetched. In `marker`, a length of -1 is a real value, an
  // origin without a known length, while -2 is a signal to the loop to write an unreadable marker.
  const struct Case {
    const char* what;
    std::string existing;
    std::string route;
    Strings sent;
    std::string content;  // afterwards
    int64_t bytes;        // -1: the transfer fails with `error`
    const char* error;
    // A marker beside the existing file: what its bytes were started from.
    std::optional<PartialOrigin> marker = std::nullopt;
    // clang-format off
  } cases[] = {
      {"probe 405", stale, FileRoute(file, R"("head": {"status": 405})"),
       {"HEAD /f", "GET /f"}, body, 50000, ""},
      {"probe 204", stale, FileRoute(file, R"("head": {"status": 204})"),
       {"HEAD /f", "GET /f"}, body, 50000, ""},
      {"probe 200 announcing 0", stale, FileRoute(file, R"("head": {})"),
       {"HEAD /f", "GET /f"}, body, 50000, ""},
      {"probe announcing more, no ranges", prefix, FileRoute(file),
       {"HEAD /f", "GET /f"}, body, 50000, ""},
      {"probe announcing more, ranges", prefix, FileRoute(file, R"("ranges": true)"),
       {"HEAD /f", "GET /f bytes=20000-"}, body, 50000, ""},
      {"range answered with the whole file", prefix, FileRoute(file, R"("ignore_range": true)"),
       {"HEAD /f", "GET /f bytes=20000-"}, body, 50000, ""},
      {"probe announcing its size", body, FileRoute(file, R"("ranges": true)"),
       {"HEAD /f"}, body, 50000, ""},
      {"probe announcing less", body + "tail", FileRoute(file, R"("ranges": true)"),
       {"HEAD /f"}, body + "tail", -1, "bad content length"},
      {"probe without a length", prefix, FileRoute(file, R"("head": {"no_length": true})"),
       {"HEAD /f"}, prefix, -1, "bad content length"},
      // A partial file is continued only onto the answer it was started from.
      {"marked, same origin", prefix, FileRoute(file, kRangesSince2001),
       {"HEAD /f", "GET /f bytes=20000-"}, body, 50000, "", PartialOrigin{50000, kModified2001}},
      {"marked, file changed since", prefix, FileRoute(file, kRangesSince2001),
       {"HEAD /f", "GET /f"}, body, 50000, "", PartialOrigin{50000, "Sun, 06 Nov 1994 08:49:37 GMT"}},
      {"marked, another length", prefix, FileRoute(file, kRangesSince2001),
       {"HEAD /f", "GET /f"}, body, 50000, "", PartialOrigin{60000, kModified2001}},
      {"marked, started without a length", prefix, FileRoute(file, kRangesSince2001),
       {"HEAD /f", "GET /f"}, body, 50000, "", PartialOrigin{-1, kModified2001}},
      {"marked, unreadable marker", prefix, FileRoute(file, kRangesSince2001),
       {"HEAD /f", "GET /f"}, body, 50000, "", PartialOrigin{-2, ""}},
      {"marked, all bytes there", body, FileRoute(file, kRangesSince2001),
       {"HEAD /f"}, body, 50000, "", PartialOrigin{50000, kModified2001}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The server records requests across rows; without clearing, Sent() would still list those of
    // the row before.
    server_->ClearRequests();
    Routes(fmt::format(R"({{"/f": {}}})", c.route));
    // All rows share this path, so the content, the times and the marker are each set anew before
    // the transfer starts.
    const std::string dest = dir_ + "/dest.bin";
    WriteFile(dest, c.existing);
    // A marked file's times are wrong until its transfer sets them.
    SetTimes(dest, c.marker ? kOldTime + 3600 : kOldTime);
    // A row that ended with a commit still due leaves its marker behind. It has to go, or the next
    // row without a marker would be treated as a marked one.
    platform::RemoveFile(PartialMarkerPath(dest));
    // Garbage cannot be produced through WritePartialMarker, so the -2 row writes the marker file
    // directly; the other marked rows store their origin the regular way.
    if (c.marker && c.marker->length == -2) {
      WriteFile(PartialMarkerPath(dest), "garbage");
    } else if (c.marker) {
      ASSERT_FALSE(WritePartialMarker({}, dest, *c.marker));
    }

    Transfer t = Fetch(dest, Url("/f"));

    EXPECT_EQ(Sent(), c.sent);
    EXPECT_EQ(ReadFile(dest), c.content);
    // A refused transfer is judged by its error text alone; its byte count is not pinned down
    // here.
    if (c.bytes < 0) {
      EXPECT_EQ(t.error().text(), c.error);
    } else {
      EXPECT_FALSE(t.error()) << t.error().text();
      EXPECT_EQ(t.BytesComplete(), c.bytes);
    }
    // Only the HEAD was sent. Unmarked files started at kOldTime and must still have it. The
    // marked complete file started an hour later, at 1000003600, and must have been moved to
    // 1000000000, the time in Last-Modified.
    if (c.sent.size() == 1) {
      // Untouched; a file found complete behind its marker takes the server's time.
      EXPECT_EQ(Times(dest).second, kOldTime);
    }
    // Two requests mean that a body was written, and a marker means that the file was still
    // awaiting its commit. An unmarked file of the announced size is neither, so it needs no
    // commit and gets no marker.
    if (c.bytes >= 0) {
      // Whatever it wrote, or found complete behind a marker, waits for its commit.
      EXPECT_EQ(t.needs_commit(), c.sent.size() > 1 || c.marker.has_value());
      // The marker must outlive the transfer for as long as the commit is due: it is what tells a
      // later run that the bytes are not settled yet.
      EXPECT_EQ(Exists(PartialMarkerPath(dest)), t.needs_commit());
    }
  }
}

// The file must be what the options say: its length is checked before and while it is
// written, its digest at the end.
TEST_F(TransferTest, FileOfTheExpectedSizeAndDigest) {
  // 3 << 20 is 3145728 bytes, which also lies well above the limit of 1000000 that some rows set,
  // so those transfers have to stop in the middle of the body.
  const std::string body = Pattern(3 << 20);  // long enough for the hashing thread
  const int64_t length = static_cast<int64_t>(body.size());
  const std::string file = Source("f", body);
  // Same length as the body, with one byte changed five from the end. The size check passes, and
  // only a digest over the whole content can tell the two apart.
  const std::string other = Source("other", Altered(body, body.size() - 5));
  const digest::Sha256Digest digest = DigestOf(body);
  const std::string differs = "the file differs from the catalog: ";
  // `error` decides which checks apply. On success the content and the digest are compared; on
  // failure `left_at_most` separates a refusal before the file is created (-1) from one that comes
  // while or after bytes are written.
  const struct Case {
    const char* what;
    std::string route;
    TransferOptions options;
    std::string error;  // "" for success
    // The most the file may hold afterwards (nothing past an expected size is written);
    // -1: nothing may have been created (a length announced is checked first).
    int64_t left_at_most = -1;
    // clang-format off
  } cases[] = {
      {"size and digest as expected", FileRoute(file),
       {.expected_size = length, .expected_sha256 = digest}, ""},
      {"read back", FileRoute(file), {.expected_sha256 = digest, .read_back = true}, ""},
      {"gzip decoded to the expected bytes", FileRoute(file, R"("gzip": true)"),
       {.expected_size = length, .expected_sha256 = digest}, ""},
      {"without a length, as expected", FileRoute(file, R"("no_length": true)"),
       {.expected_size = length, .expected_sha256 = digest}, ""},
      {"hashed though nothing is expected", FileRoute(file), {.hash_content = true}, ""},
      {"other bytes of the expected length", FileRoute(other),
       {.expected_size = length, .expected_sha256 = digest},
       differs + fmt::format("SHA-256 {}, expected {}", HexOf(Altered(body, body.size() - 5)),
                             digest::Sha256Hex(digest)), length},
      {"a length announced that is not the expected one", FileRoute(file),
       {.expected_size = length + 1, .expected_sha256 = digest},
       differs + fmt::format("{} bytes, expected {} bytes", length, length + 1)},
      {"without a length, passing the expected one", FileRoute(file, R"("no_length": true)"),
       {.expected_size = 1000000},
       differs + "more than 1000000 bytes, expected 1000000 bytes", 1000000},
      {"without a length, short of the expected one", FileRoute(file, R"("no_length": true)"),
       {.expected_size = length + 10},
       differs + fmt::format("{} bytes, expected {} bytes", length, length + 10), length},
      {"gzip decoded past the expected length", FileRoute(file, R"("gzip": true)"),
       {.expected_size = 1000000},
       differs + "more than 1000000 bytes, expected 1000000 bytes", 1000000},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->ClearRequests();
    Routes(fmt::format(R"({{"/f": {}}})", c.route));
    const std::string dest = dir_ + "/dest.bin";
    // Each row starts with nothing at the destination, which is why a single GET without a probe
    // is expected even where the transfer fails.
    std::filesystem::remove(dest);

    Transfer t = Fetch(dest, Url("/f"), c.options);

    EXPECT_EQ(t.error().text(), c.error);
    EXPECT_EQ(Sent(), Strings{"GET /f"});
    if (c.error.empty()) {
      // For the gzip row too, the file and the digest are those of the decoded body: the expected
      // size and SHA-256 describe what ends up stored, not what crosses the wire.
      EXPECT_EQ(ReadFile(dest), body);
      EXPECT_EQ(t.content_sha256(), std::optional(digest));
    } else if (c.left_at_most < 0) {
      EXPECT_FALSE(Exists(dest));
    } else {
      // An upper bound, because how much had been written when the transfer stopped is left open.
      // file_size throws for a missing file, so the row also requires that the file was created.
      EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(dest)), c.left_at_most);
    }
  }
  // Nothing asked for, nothing computed.
  EXPECT_EQ(Fetch(dir_ + "/plain.bin", Url("/f")).content_sha256(), std::nullopt);
}

// A file taken up from a partial one counts only when its whole content is what it must
// be: the kept part is read back and hashed before the rest, a file found whole is hashed
// whole.
TEST_F(TransferTest, FileTakenUpIsCheckedWhole) {
  const std::string body = Pattern(3 << 20);
  const int64_t length = static_cast<int64_t>(body.size());
  const std::string file = Source("f", body);
  // 1600000 of 3145728 bytes are in place, so the continuing request must be bytes=1600000-. The
  // digest then has to cover the kept part as well as the 1545728 bytes still to come.
  const std::string kept = body.substr(0, 1600000);  // past the in-line hashing
  const digest::Sha256Digest digest = DigestOf(body);
  const std::string differs = "the file differs from the catalog: ";
  // In the rows with an altered byte, the digest in the error is that of the full file as it
  // stands. Altering byte 70000 of the kept part and appending the intact rest gives the same
  // bytes as altering byte 70000 of the body, hence HexOf(Altered(body, 70000)). The request list
  // is the same as for an intact part: the damage shows only once the content is hashed.
  const struct Case {
    const char* what;
    std::string existing;
    TransferOptions options;
    Strings sent;
    std::string error;  // "" for success
    // clang-format off
  } cases[] = {
      {"continued, kept part intact", kept, {.expected_sha256 = digest},
       {"HEAD /f", "GET /f bytes=1600000-"}, ""},
      {"continued and read back", kept, {.expected_sha256 = digest, .read_back = true},
       {"HEAD /f", "GET /f bytes=1600000-"}, ""},
      {"continued, kept part altered on the card", Altered(kept, 70000),
       {.expected_size = length, .expected_sha256 = digest}, {"HEAD /f", "GET /f bytes=1600000-"},
       differs + fmt::format("SHA-256 {}, expected {}", HexOf(Altered(body, 70000)),
                             digest::Sha256Hex(digest))},
      {"found whole", body, {.expected_size = length, .expected_sha256 = digest}, {"HEAD /f"}, ""},
      {"found whole, hashed from the device", body, {.read_back = true}, {"HEAD /f"}, ""},
      {"found whole, altered on the card", Altered(body, 3000000), {.expected_sha256 = digest},
       {"HEAD /f"},
       differs + fmt::format("SHA-256 {}, expected {}", HexOf(Altered(body, 3000000)),
                             digest::Sha256Hex(digest))},
      {"found whole, not the expected size", body, {.expected_size = length - 1}, {"HEAD /f"},
       differs + fmt::format("{} bytes, expected {} bytes", length, length - 1)},
  };
  // clang-format on
  Routes(fmt::format(R"({{"/f": {}}})", FileRoute(file, kRangesSince2001)));
  // The route is set once before the loop because every row sees the same answer; only the file on
  // disk and the options differ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->ClearRequests();
    const std::string dest = dir_ + "/dest.bin";
    WriteFile(dest, c.existing);
    // The marker's length and date match the route's answer, so the existing bytes are accepted as
    // a start. With another origin the file would be fetched from the beginning and the check of
    // the kept part would never be reached.
    ASSERT_FALSE(WritePartialMarker({}, dest, PartialOrigin{length, kModified2001}));

    Transfer t = Fetch(dest, Url("/f"), c.options);

    EXPECT_EQ(t.error().text(), c.error);
    EXPECT_EQ(Sent(), c.sent);
    // Holds for the failing rows as well: the bytes are all there, and it is their content or the
    // expected size that is refused.
    EXPECT_EQ(t.BytesComplete(), length);
    if (c.error.empty()) {
      EXPECT_EQ(t.content_sha256(), std::optional(digest));
    }
  }
}

// What the card gives back is compared with what was written.
TEST_F(TransferTest, ReadBackComparesWhatTheCardReturns) {
  // Calls ReadBack directly, without a transfer. The file on disk differs from `written` in one
  // byte at offset 1048576, halfway through the 2097152 bytes.
  const std::string written = Pattern(2 << 20);
  const std::string path = dir_ + "/card.bin";
  WriteFile(path, Altered(written, 1 << 20));  // as a card that lost a write returns it

  // The digest found on the card comes first in the message, the expected one second.
  EXPECT_EQ(ReadBack({}, path, DigestOf(written)).text(),
            fmt::format("the card returned other bytes than were written: SHA-256 {}, expected {}",
                        HexOf(Altered(written, 1 << 20)), HexOf(written)));
  // The same file passes when its own digest is expected, so the error above came from the
  // comparison and not from trouble with reading the file.
  EXPECT_FALSE(ReadBack({}, path, DigestOf(Altered(written, 1 << 20))));
}

// A range counts bytes of the encoded form when an answer is compressed, while the file on disk
// holds decoded bytes, so an offset taken from the file would not fit a gzip answer. The route
// offers both ranges and gzip to show that the client is the one that leaves the offer out, in the
// probe as well as in the GET.
TEST_F(TransferTest, RangeRequestsDoNotOfferGzip) {
  const std::string body = Pattern(30000);
  Routes(fmt::format(R"({{"/f": {}}})",
                     FileRoute(Source("f", body), R"("ranges": true, "gzip": true)")));
  const std::string dest = dir_ + "/dest.bin";
  // The first 1000 of 30000 bytes make this a continuation, with a probe and a ranged GET.
  WriteFile(dest, body.substr(0, 1000));

  Transfer t = Fetch(dest, Url("/f"));

  ASSERT_FALSE(t.error()) << t.error().text();
  EXPECT_EQ(ReadFile(dest), body);
  const auto requests = server_->Requests();
  // Fatal on a mismatch, because the lines below index the second request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.count("accept-encoding"), 0u);
  EXPECT_EQ(requests[1].headers.count("accept-encoding"), 0u);
  EXPECT_EQ(requests[0].headers.at("user-agent"), requests[1].headers.at("user-agent"));
}

TEST_F(TransferTest, GzipAnswerIsStoredDecoded) {
  // A run of one letter compresses to far fewer bytes than 200000, so a byte count taken from the
  // wire could not pass for the decoded one checked at the end.
  const std::string body(200000, 'z');
  Routes(fmt::format(R"({{"/f": {}}})", FileRoute(Source("f", body), R"("gzip": true)")));
  const std::string dest = dir_ + "/dest.txt";

  Transfer t = Fetch(dest, Url("/f"));

  ASSERT_FALSE(t.error()) << t.error().text();
  EXPECT_EQ(ReadFile(dest), body);
  EXPECT_EQ(t.BytesComplete(), 200000);
}

TEST_F(TransferTest, ProbeThatCannotConnectFailsWithTheClientError) {
  const std::string url =
      fmt::format("https://127.0.0.1:{}/f", korval::testing::FreeLoopbackPort());
  const std::string dest = dir_ + "/dest.bin";
  // The existing file makes the probe the first request, so the error names Head rather than Get.
  // Its content must survive, since no answer ever arrived.
  WriteFile(dest, "old");

  Transfer t = Fetch(dest, url);

  // Only the start is compared; what follows is the reason given for the failed connection.
  EXPECT_TRUE(t.error().text().starts_with(fmt::format("Head \"{}\": ", url))) << t.error().text();
  EXPECT_EQ(ReadFile(dest), "old");
}

// Covers answers to a plain GET. A 206 is accepted although no range was asked for, and 599 has no
// standard reason phrase, so its text ends in the space after the number.
TEST_F(TransferTest, GetStatus) {
  const struct {
    int status;
    const char* error;  // "" when taken like 200
    // clang-format off
  } cases[] = {
      {203, ""},
      {206, ""},
      {404, "server returned 404 Not Found"},
      {416, "server returned 416 Requested Range Not Satisfiable"},
      {599, "server returned 599 "},
      {304, "server returned 304 Not Modified"},
      {307, "server returned 307 Temporary Redirect"},  // no Location: the answer itself
  };
  // clang-format on
  // "Location:" with nothing after it is no Location either.
  Routes(R"({"/f": {"status": 307, "headers": {"Location": ""}, "body": "payload"}})");
  // Uses a directory of its own, so nothing from this fetch stands in the way of the 307 row in
  // the table.
  EXPECT_EQ(Fetch(dir_ + "/empty/f", Url("/f")).error().text(),
            "server returned 307 Temporary Redirect");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Routes(fmt::format(R"({{"/f": {{"status": {}, "body": "payload"}}}})", c.status));
    // One directory per status keeps the destination absent, so each row is a GET without a probe,
    // and a refused answer can be recognised by the missing file.
    const std::string dest = dir_ + "/" + std::to_string(c.status) + "/f";

    Transfer t = Fetch(dest, Url("/f"));

    EXPECT_EQ(t.error().text(), c.error);
    if (*c.error == '\0') {
      EXPECT_EQ(ReadFile(dest), "payload");
      EXPECT_EQ(t.BytesComplete(), 7);
    } else {
      EXPECT_FALSE(Exists(dest)) << "nothing is written for a refused answer";
    }
  }
}

TEST_F(TransferTest, BodyCutShortFailsWithUnexpectedEof) {
  // The connection ends after 40000 of 100000 bytes. The transfer has to fail, and its byte count
  // reports what arrived rather than the full length.
  Routes(fmt::format(R"({{"/f": {}}})",
                     FileRoute(Source("f", Pattern(100000)), R"("cut_after": 40000)")));

  Transfer t = Fetch(dir_ + "/dest.bin", Url("/f"));

  EXPECT_EQ(t.error().text(), "unexpected EOF");
  EXPECT_EQ(t.BytesComplete(), 40000);
}

TEST_F(TransferTest, RedirectChainsHoldAtMostTenRequests) {
  // Builds a chain in which /r1 to /r10 each redirect to the next number and /r11 answers with a
  // body. Odd numbers use 302 and even ones 307, so both kinds count towards the limit.
  std::string routes = "{";
  for (int i = 1; i <= 10; ++i) {
    routes += fmt::format(R"("/r{}": {{"status": {}, "headers": {{"Location": "/r{}"}}}},)", i,
                          i % 2 ? 302 : 307, i + 1);
  }
  routes += R"("/r11": {"body": "end"}})";
  Routes(routes);

  Transfer ten = Fetch(dir_ + "/ten", Url("/r2"));  // r2 .. r11: ten requests
  EXPECT_FALSE(ten.error()) << ten.error().text();
  EXPECT_EQ(ReadFile(dir_ + "/ten"), "end");

  server_->ClearRequests();
  // Starting one step earlier makes /r11 the eleventh request. Ten are sent, /r1 to /r10, and the
  // error names the URL that was no longer asked for.
  Transfer eleven = Fetch(dir_ + "/eleven", Url("/r1"));
  EXPECT_EQ(eleven.error().text(),
            fmt::format("Get \"{}\": stopped after 10 redirects", Url("/r11")));
  EXPECT_EQ(Sent().size(), 10u);
  EXPECT_FALSE(Exists(dir_ + "/eleven"));
}

TEST_F(TransferTest, HeadStaysHeadAcrossRedirects) {
  const std::string body = Pattern(5000);
  Routes(
      fmt::format(R"({{"/old": {{"status": 301, "headers": {{"Location": "/new"}}}}, "/new": {}}})",
                  FileRoute(Source("f", body), R"("ranges": true)")));
  const std::string dest = dir_ + "/dest.bin";
  // The file is already complete, so a probe that learns the length of 5000 is enough.
  WriteFile(dest, body);

  Transfer t = Fetch(dest, Url("/old"));

  ASSERT_FALSE(t.error()) << t.error().text();
  // Had the redirect turned the probe into a GET, /new would appear here with that method.
  EXPECT_EQ(Sent(), (Strings{"HEAD /old", "HEAD /new"}));
  EXPECT_EQ(t.BytesComplete(), 5000);
}

// HTTP knows three date forms, and the rows write the same moment in each of them. Only the first
// is taken over; the other two are ignored without failing the transfer.
TEST_F(TransferTest, LastModifiedInFixdateFormSetsBothTimes) {
  const struct {
    const char* header;
    std::optional<int64_t> time;
    // clang-format off
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Routes(fmt::format(R"({{"/f": {{"body": "data", "last_modified": "{}"}}}})", c.header));
    const std::string dest = dir_ + "/dest.bin";
    // A fresh file for each row, so the time checked at the end cannot stem from the row before.
    std::filesystem::remove(dest);

    Transfer t = Fetch(dest, Url("/f"));

    ASSERT_FALSE(t.error()) << t.error().text();
    const auto [atime, mtime] = Times(dest);
    if (c.time) {
      EXPECT_EQ(atime, *c.time);
      EXPECT_EQ(mtime, *c.time);
    } else {
      // A file just written carries the present time, far beyond 2001. Had the date been taken
      // over after all, the time would be 784111777, which is below kOldTime.
      EXPECT_GT(mtime, kOldTime);  // as the writing left it
    }
  }
}

TEST_F(TransferTest, DirectoryDestinationDerivesTheFileName) {
  const std::string body = Pattern(3000);
  const std::string file = Source("f", body);
  // The destination is an existing directory, so the name comes from Content-Disposition or,
  // without one, from the last part of the URL path, here id1. Of a name with directories in it
  // only the last part is kept: ../../escape.rbf becomes escape.rbf. Where that leaves nothing
  // usable the transfer ends after the probe.
  const struct Case {
    const char* what;
    std::string route;
    std::string before;  // an older file of the derived name, "" for none
    Strings sent;
    std::string name;  // "" when the transfer fails
    const char* error;
    // clang-format off
  } cases[] = {
      {"name from the probe", FileRoute(file, R"("headers": {"Content-Disposition": "attachment; filename=\"core.rbf\""})"),
       "", {"HEAD /dl/id1", "GET /dl/id1"}, "core.rbf", ""},
      {"complete file of the derived name", FileRoute(file, R"("ranges": true)"),
       body, {"HEAD /dl/id1"}, "id1", ""},
      {"name from the GET, longer file there", FileRoute(file, R"("head": {"status": 405})"),
       std::string(9000, 'o'), {"HEAD /dl/id1", "GET /dl/id1"}, "id1", ""},
      {"hostile name", FileRoute(file, R"("headers": {"Content-Disposition": "attachment; filename=\"../../escape.rbf\""})"),
       "", {"HEAD /dl/id1", "GET /dl/id1"}, "escape.rbf", ""},
      {"name ending in a slash", FileRoute(file, R"("headers": {"Content-Disposition": "attachment; filename=\"a/\""})"),
       "", {"HEAD /dl/id1"}, "", "no filename could be determined"},
      {"name of dots only", FileRoute(file, R"("headers": {"Content-Disposition": "attachment; filename=\"..\""})"),
       "", {"HEAD /dl/id1"}, "", "no filename could be determined"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->ClearRequests();
    Routes(fmt::format(R"({{"/dl/id1": {}}})", c.route));
    const std::string out = dir_ + "/out";
    // Emptied for every row, because a file left under a derived name would change which requests
    // go out.
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
    if (!c.before.empty()) WriteFile(out + "/" + (c.name.empty() ? "x" : c.name), c.before);

    Transfer t = Fetch(out, Url("/dl/id1"));

    EXPECT_EQ(Sent(), c.sent);
    EXPECT_EQ(t.error().text(), c.error);
    if (!c.name.empty()) {
      // destination() reports the full path with the derived name, not the directory that was
      // passed in.
      EXPECT_EQ(t.destination(), out + "/" + c.name);
      EXPECT_EQ(ReadFile(out + "/" + c.name), body);
      EXPECT_EQ(t.BytesComplete(), 3000);
    }
    // Nothing lands outside the directory.
    EXPECT_FALSE(Exists(dir_ + "/escape.rbf"));
    EXPECT_FALSE(Exists("/escape.rbf"));
  }
}

// A name from the probe that is a directory itself: the GET's name goes into the
// directory asked for, not into that one.
TEST_F(TransferTest, NameOfADirectoryLeavesTheNameToTheGet) {
  // The probe names "sub", which exists as a directory, while the GET names core.rbf. Joining the
  // second name to the first result would give out/sub/core.rbf; the checks below require
  // out/core.rbf and an empty sub.
  const std::string body = Pattern(3000);
  Routes(fmt::format(
      R"({{"/dl/id1": {}}})",
      FileRoute(Source("f", body),
                R"("headers": {"Content-Disposition": "attachment; filename=\"core.rbf\""},
                                  "head": {"headers": {"Content-Disposition": "attachment; filename=\"sub\""}})")));
  const std::string out = dir_ + "/out";
  std::filesystem::create_directories(out + "/sub");

  Transfer t = Fetch(out, Url("/dl/id1"));

  ASSERT_FALSE(t.error()) << t.error().text();
  EXPECT_EQ(Sent(), (Strings{"HEAD /dl/id1", "GET /dl/id1"}));
  EXPECT_EQ(t.destination(), out + "/core.rbf");
  EXPECT_TRUE(t.into_directory());
  EXPECT_EQ(ReadFile(out + "/core.rbf"), body);
  EXPECT_TRUE(std::filesystem::is_empty(out + "/sub"));
}

TEST_F(TransferTest, DestinationThatCannotBeStoredFailsCleanly) {
  // The route would answer, so an empty request list at the end shows that the transfer stopped by
  // itself before using the network.
  Routes(R"({"/f": {"body": "data"}})");
  WriteFile(dir_ + "/plain", "a file, not a directory");

  // A plain file where a directory should be is no "nothing there": the transfer fails
  // at once, without a request.
  Transfer below_file = Fetch(dir_ + "/plain/sub/x.bin", Url("/f"));
  EXPECT_EQ(below_file.error().text(),
            fmt::format("stat {}/plain/sub/x.bin: not a directory", dir_));

  // The same refusal when the plain file is the direct parent, not one further up.
  Transfer in_file = Fetch(dir_ + "/plain/x.bin", Url("/f"));
  EXPECT_EQ(in_file.error().text(), fmt::format("stat {}/plain/x.bin: not a directory", dir_));
  EXPECT_EQ(ReadFile(dir_ + "/plain"), "a file, not a directory");
  EXPECT_TRUE(server_->Requests().empty());
}

// Nothing is created at or above the boundary's root, and nothing at all once the root
// lies on another device than the one noted (a card pulled while mounted).
TEST_F(TransferTest, NothingIsWrittenOutsideTheBoundary) {
  Routes(R"({"/f": {"body": "data"}})");
  const std::string card = dir_ + "/card";
  std::filesystem::create_directory(card);
  file::CardBoundary noted;
  // Fatal, because the table below dereferences noted.device().
  ASSERT_FALSE(file::CardBoundary::Note(card, noted));
  const std::string gone = "the card is gone";
  // The directory above the card exists, so an ordinary mkdir of the root would succeed. This
  // error therefore shows that the root is left uncreated on purpose, even when no device was
  // noted.
  const std::string not_made = fmt::format(
      "error creating destination directory: mkdir {}: no such file or directory", card);
  // Adding 1 to the noted device number stands in for a second device, which a test cannot mount.
  // With a device noted, a missing root and a different device give the same error.
  const struct Case {
    const char* what;
    file::CardBoundary boundary;
    bool root_there;
    std::string error;
  } cases[] = {
      {"on the device noted", noted, true, ""},
      {"on another device", file::CardBoundary(card, *noted.device() + 1), true, gone},
      {"root gone", noted, false, gone},
      {"root gone, no device noted", file::CardBoundary(card), false, not_made},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing and creating the root again keeps the device number, which belongs to the file
    // system and not to the directory, so the first row still matches what was noted.
    std::filesystem::remove_all(card);
    if (c.root_there) std::filesystem::create_directory(card);

    Transfer t = Fetch(card + "/sub/f.bin", Url("/f"), {.boundary = c.boundary});

    EXPECT_EQ(t.error().text(), c.error);
    // The subdirectory is there only after a success, and the root must be as the row left it:
    // neither created by a failed transfer nor removed.
    EXPECT_EQ(Exists(card + "/sub"), c.error.empty());
    EXPECT_EQ(Exists(card), c.root_there);
  }
}

TEST_F(TransferTest, UrlThatCannotBeFormedFailsCleanly) {
  Routes(R"({"/f": {"body": "data"}})");
  // A space, a control character and a string without a scheme. The \x01 escape ends before the z,
  // since z is not a hexadecimal digit.
  for (const std::string& url : {Url("/dl/a b"), Url("/dl/a\x01z"), std::string("not a url")}) {
    Transfer t = Fetch(dir_ + "/x", url);
    EXPECT_TRUE(t.error().text().starts_with(fmt::format("Get \"", url))) << t.error().text();
    EXPECT_FALSE(Exists(dir_ + "/x"));
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(TransferTest, HttpsOnlyRefusesPlainHttpHops) {
  // /f is reached over HTTPS and redirects to /g over plain HTTP, so the rule has to be applied to
  // each hop and not just to the URL passed in.
  Routes(fmt::format(
      R"({{"/f": {{"status": 302, "headers": {{"Location": "{}"}}}}, "/g": {{"body": "x"}}}})",
      server_->PlainUrl("/g")));

  Transfer redirected = Fetch(dir_ + "/x", Url("/f"), {.https_only = true});
  EXPECT_EQ(redirected.error().text(),
            fmt::format("Get \"{}\": refusing a URL that is not HTTPS", server_->PlainUrl("/g")));

  // Here the first URL is already plain. The list checked below still holds only the GET of /f
  // from the transfer before, so neither attempt asked for /g.
  Transfer plain = Fetch(dir_ + "/x", server_->PlainUrl("/g"), {.https_only = true});
  EXPECT_TRUE(plain.error());
  EXPECT_EQ(Sent(), Strings{"GET /f"});

  // Without the option the same redirect is followed, which shows that the refusals came from
  // https_only and that /g does answer.
  Transfer allowed = Fetch(dir_ + "/x", Url("/f"));
  EXPECT_FALSE(allowed.error()) << allowed.error().text();
  EXPECT_EQ(ReadFile(dir_ + "/x"), "x");
}

}  // namespace
}  // namespace korval::update
