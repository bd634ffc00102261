// The transfer's decisions: the plan as a table, and the engine over scripted answers
// (requests sent, the destination, its marker, the error texts).
#include "update/transfer_plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "http/fake_transport.h"
#include "file/partial_marker.h"
#include "update/transfer.h"
#include "update/transfer_fixture.h"

namespace korval::update {
namespace {

using file::PartialMarkerPath;
using file::PartialOrigin;
using file::ReadPartialMarker;
using file::WritePartialMarker;
using korval::testing::Answer;
using korval::testing::Exists;
using korval::testing::FakeAnswer;
using korval::testing::FakeTransport;
using korval::testing::ReadFile;
using korval::testing::WriteFile;
using Strings = std::vector<std::string>;

// Checks how a transfer deals with a file that is already there: first the decisions as plain
// functions, then whole transfers over a scripted transport. PlanTransfer weighs the file's size,
// the origin noted in its marker and the answer to a HEAD probe; RangeContinues then judges
// whether a partial answer really belongs to the kept bytes. The engine tests compare the requests
// sent, the error text, the destination and the marker left beside it. Rows of a table share one
// destination path, so they clear what the row before left wherever it would change the plan.
std::optional<PartialOrigin> Marker(const std::string& file) {
  std::optional<PartialOrigin> origin;
  EXPECT_FALSE(ReadPartialMarker({}, file, origin));
  return origin;
}

// The two dates stand for two versions of the served file; the tests care whether they are equal,
// not which is later.
constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kOtherDate = "Mon, 07 Nov 1994 08:49:37 GMT";

// A length of -1 means that none was announced, and an empty date that no Last-Modified was sent.
// The default date matches the origin the tables use, so a row names a date only to make it
// differ.
ProbeFacts Probe(int status, int64_t length, bool ranges, std::string modified = kDate) {
  return ProbeFacts{status, length, ranges, std::move(modified)};
}

// Steps are compared by name so that a failure prints words instead of enum numbers.
const char* Name(PlanStep step) {
  // Without a default case, a compiler that checks switches over enums can point here when a step
  // is added.
  switch (step) {
    case PlanStep::kProbe: return "probe";
    case PlanStep::kFresh: return "fresh";
    case PlanStep::kContinue: return "continue";
    case PlanStep::kComplete: return "complete";
    case PlanStep::kRewrite: return "rewrite";
    case PlanStep::kBadContentLength: return "bad content length";
  }
  // Reached only by a value that is none of the listed steps.
  return "?";
}

TEST(TransferPlanTest, Table) {
  // The origin most marked rows share: a file of 100 bytes with the first date.
  const PartialOrigin started{100, kDate};
  // Compare the two rows with 40 bytes, a probe of 100 and ranges offered: unmarked and marked
  // with the same origin both continue at 40. Change the probe to 101 bytes or another date and
  // the marked file is rewritten, since its bytes come from something else. A probe status other
  // than 200 leads to a rewrite and not to an error.
  const struct Case {
    const char* what;
    // No value means no file; 0 is an existing empty file, which is still probed and judged like a
    // longer one.
    std::optional<int64_t> size;
    // Lengths below zero cannot vouch for the bytes: -1 was noted when no length was announced, -2
    // stands for a marker that could not be read. With -1 on both sides the file is rewritten,
    // because two unknown lengths prove nothing.
    std::optional<PartialOrigin> marker;
    // No value means that no probe has been made yet, in which case the plan for an existing file
    // is to ask for one.
    std::optional<ProbeFacts> probe;
    PlanStep step;
    // The bytes that are kept: 40 when continuing, 100 when the file is complete, and 0 for the
    // other steps.
    int64_t offset;
    // clang-format off
  } cases[] = {
      {"nothing there", std::nullopt, std::nullopt, std::nullopt, PlanStep::kFresh, 0},
      {"a file, no probe yet", 40, std::nullopt, std::nullopt, PlanStep::kProbe, 0},
      {"probe 405", 40, std::nullopt, Probe(405, 100, true), PlanStep::kRewrite, 0},
      {"probe 206", 40, std::nullopt, Probe(206, 100, true), PlanStep::kRewrite, 0},
      {"probe announcing 0", 40, std::nullopt, Probe(200, 0, true), PlanStep::kRewrite, 0},
      {"probe announcing its size", 100, std::nullopt, Probe(200, 100, false), PlanStep::kComplete, 100},
      {"probe announcing less", 120, std::nullopt, Probe(200, 100, true), PlanStep::kBadContentLength, 0},
      {"probe without a length", 40, std::nullopt, Probe(200, -1, true), PlanStep::kBadContentLength, 0},
      {"an empty file, no length", 0, std::nullopt, Probe(200, -1, true), PlanStep::kBadContentLength, 0},
      {"more, ranges", 40, std::nullopt, Probe(200, 100, true), PlanStep::kContinue, 40},
      {"more, no ranges", 40, std::nullopt, Probe(200, 100, false), PlanStep::kRewrite, 0},
      // Marked partial files.
      {"marked, same origin, ranges", 40, started, Probe(200, 100, true), PlanStep::kContinue, 40},
      {"marked, same origin, no ranges", 40, started, Probe(200, 100, false), PlanStep::kRewrite, 0},
      {"marked, other length", 40, started, Probe(200, 101, true), PlanStep::kRewrite, 0},
      {"marked, other Last-Modified", 40, started, Probe(200, 100, true, kOtherDate), PlanStep::kRewrite, 0},
      {"marked, no Last-Modified now", 40, started, Probe(200, 100, true, ""), PlanStep::kRewrite, 0},
      {"marked, whole", 100, started, Probe(200, 100, false), PlanStep::kComplete, 100},
      {"marked, longer than its origin", 120, PartialOrigin{100, kDate}, Probe(200, 100, true),
       PlanStep::kBadContentLength, 0},
      {"marked, unreadable marker", 40, PartialOrigin{-2, ""}, Probe(200, 100, true), PlanStep::kRewrite, 0},
      {"marked, started without a length", 40, PartialOrigin{-1, kDate}, Probe(200, -1, true), PlanStep::kRewrite, 0},
      {"marked, probe 404", 40, started, Probe(404, 100, true), PlanStep::kRewrite, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    const TransferPlan plan = PlanTransfer(c.size, c.marker, c.probe);
    EXPECT_STREQ(Name(plan.step), Name(c.step)) << c.what;
    EXPECT_EQ(plan.offset, c.offset) << c.what;
  }
}

// Where a file without a marker is never taken up (the self-update's .tmp).
TEST(TransferPlanTest, MarkerRequired) {
  const PartialOrigin started{100, kDate};
  // The last argument demands a marker. Without it, a file with neither marker nor probe would be
  // planned as a probe.
  EXPECT_STREQ(Name(PlanTransfer(100, std::nullopt, std::nullopt, true).step), "rewrite")
      << "no probe is needed to write it anew";
  // Matching size is not enough here: 100 bytes on disk and 100 announced would count as complete
  // if the marker were not required.
  EXPECT_STREQ(Name(PlanTransfer(100, std::nullopt, Probe(200, 100, true), true).step), "rewrite");
  // Once a marker is there, the ordinary rules apply: continue, complete, or rewrite after a
  // change of date.
  EXPECT_STREQ(Name(PlanTransfer(40, started, Probe(200, 100, true), true).step), "continue");
  EXPECT_STREQ(Name(PlanTransfer(100, started, Probe(200, 100, true), true).step), "complete");
  EXPECT_STREQ(Name(PlanTransfer(100, started, Probe(200, 100, true, kOtherDate), true).step),
               "rewrite");
}

// Guards against appending bytes of another file. The start must be the offset asked for, the
// total must be the origin's length, and the date must match if one is sent. A missing date is
// accepted.
TEST(TransferPlanTest, RangeContinuesOnlyTheSameFile) {
  // The rows ask for the rest from byte 40000. Positions in Content-Range are inclusive, so the
  // last byte of 120000 is 119999, and a range ending at 120000 lies past the end.
  const PartialOrigin origin{120000, kDate};
  const struct Case {
    const char* what;
    const char* content_range;
    const char* last_modified;
    bool continues;
    // clang-format off
  } cases[] = {
      {"the rest of the same file", "bytes 40000-119999/120000", kDate, true},
      {"no Last-Modified", "bytes 40000-119999/120000", "", true},
      {"a short part: caught when the body ends", "bytes 40000-40999/120000", kDate, true},
      {"another start", "bytes 0-119999/120000", kDate, false},
      {"another total", "bytes 40000-129999/130000", kDate, false},
      {"same total, another version", "bytes 40000-119999/120000", kOtherDate, false},
      {"unknown total", "bytes 40000-119999/*", kDate, false},
      {"last before first", "bytes 40000-39999/120000", kDate, false},
      {"last past the total", "bytes 40000-120000/120000", kDate, false},
      {"not bytes", "items 40000-119999/120000", kDate, false},
      {"signed", "bytes +40000-119999/120000", kDate, false},
      {"trailing text", "bytes 40000-119999/120000x", kDate, false},
      {"unsatisfied form", "bytes */120000", kDate, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Parser and comparison are tested together: a malformed header may be turned down by either,
    // and the row fixes just the joint result.
    EXPECT_EQ(RangeContinues(ParseContentRange(c.content_range), c.last_modified, 40000, origin),
              c.continues)
        << c.what;
  }
  EXPECT_FALSE(RangeContinues(std::nullopt, kDate, 40000, origin)) << "no Content-Range";
  // The range itself is fine, but an origin of unknown length gives nothing to compare its total
  // with.
  EXPECT_FALSE(RangeContinues(ParseContentRange("bytes 40000-119999/120000"), "", 40000,
                              PartialOrigin{-1, kDate}))
      << "an origin without a length";
}

// Numbers past what 63 bits hold are no numbers: such a range is refused as a malformed
// one is, never read modulo some power of two.
TEST(TransferPlanTest, ContentRangeNumbersFitSixtyThreeBits) {
  // Read modulo 2 to the power 64, the start in the last row would be 40000 and the range would
  // look like the proper rest of a file of 120000 bytes. The largest number accepted is
  // 9223372036854775807, and a total of "*" is returned as -1.
  const struct Case {
    const char* content_range;
    std::optional<ContentRange> want;
  } cases[] = {
      {"bytes 0-9223372036854775806/9223372036854775807",
       ContentRange{0, INT64_MAX - 1, INT64_MAX}},
      {"bytes 9223372036854775807-9223372036854775807/*", ContentRange{INT64_MAX, INT64_MAX, -1}},
      {"bytes 0-9223372036854775807/9223372036854775808", std::nullopt},
      {"bytes 9223372036854775808-9223372036854775809/*", std::nullopt},
      {"bytes 40000-100000000000000000000/100000000000000000001", std::nullopt},
      {"bytes 40000-119999/18446744073709671616", std::nullopt},   // 2^64 + 120000
      {"bytes 18446744073709591616-119999/120000", std::nullopt},  // 2^64 + 40000
  };
  for (const Case& c : cases) {
    const std::optional<ContentRange> got = ParseContentRange(c.content_range);
    // An ASSERT, because the lines below read both values.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.content_range;
    if (!got) continue;
    EXPECT_EQ(got->first, c.want->first) << c.content_range;
    EXPECT_EQ(got->last, c.want->last) << c.content_range;
    EXPECT_EQ(got->total, c.want->total) << c.content_range;
  }
}

// ---- the engine over scripted answers ----

FakeAnswer File(const std::string& body, bool ranges = true, std::string modified = kDate) {
  // Serves as the answer to a HEAD as well as to a GET. Leaving out Accept-Ranges makes the plan
  // rewrite the file instead of continuing it.
  FakeAnswer answer = Answer(200, body);
  if (ranges) answer.headers.push_back({"Accept-Ranges", "bytes"});
  if (!modified.empty()) answer.headers.push_back({"Last-Modified", modified});
  return answer;
}

FakeAnswer Rest(const std::string& body, int64_t from) {
  // Built on File, so the part carries the same Last-Modified as the whole and passes for the same
  // version.
  FakeAnswer answer = File(body.substr(from));
  answer.status = 206;
  // The last position is inclusive: from 8 in a body of 20 bytes the header reads "bytes 8-19/20".
  answer.headers.push_back(
      {"Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size())});
  return answer;
}

// Gives each test its own directory and one destination path in it. Run is the way in: it starts a
// transfer over a script, waits for its end and hands back the finished transfer together with the
// requests made.
class TransferEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korval-engine-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so afterwards the string holds
    // the real path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    dest_ = dir_ + "/f.bin";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs a transfer of kUrl into the destination over `script`; `sent` receives the hops
  // ("METHOD URL [RANGE]").
  Transfer Run(std::map<std::string, FakeAnswer> script, Strings& sent,
               TransferOptions options = {}) {
    auto transport = std::make_unique<FakeTransport>();
    transport->script = std::move(script);
    // Taken before ownership moves into the transfer. The pointer is used while the transfer still
    // exists, and after Wait, when no more requests are being recorded.
    FakeTransport* seen = transport.get();
    Transfer t = Transfer::Start(dest_, kUrl, std::move(options), std::move(transport));
    t.Wait();
    // Callers may pass the same list again, so entries of an earlier run are dropped.
    sent.clear();
    for (const auto& r : seen->sent) {
      std::string line = r.method + " " + r.url;
      if (auto range = r.headers.Find("Range")) line += " " + std::string(*range);
      // Beyond method, URL and range, the line shows If-Range after "if" and Accept-Encoding in
      // parentheses. This makes visible that gzip is offered when the whole file is fetched but
      // not with a range, where coded bytes could not be appended to plain ones.
      if (auto if_range = r.headers.Find("If-Range")) line += " if " + std::string(*if_range);
      if (auto coding = r.headers.Find("Accept-Encoding"))
        line += " (" + std::string(*coding) + ")";
      sent.push_back(line);
    }
    return t;
  }

  static constexpr const char* kUrl = "https://h/f";
  std::string dir_;
  std::string dest_;
};

TEST_F(TransferEngineTest, MarkedPartialFiles) {
  const std::string body = "0123456789abcdefghij";
  // Each row starts from the first 8 of 20 bytes, and the marker decides. The same origin leads to
  // a range from byte 8, guarded by If-Range so that a server whose file has changed sends the
  // whole of it. Another date or an unknown length leads to a full GET.
  const struct Case {
    const char* what;
    std::optional<PartialOrigin> marker;
    Strings sent;
    // clang-format off
  } cases[] = {
      {"same origin: continued", PartialOrigin{20, kDate},
       {"HEAD https://h/f", "GET https://h/f bytes=8- if Sun, 06 Nov 1994 08:49:37 GMT"}},
      {"changed on the server: rewritten", PartialOrigin{20, kOtherDate},
       {"HEAD https://h/f", "GET https://h/f (gzip)"}},
      {"started without a length: rewritten", PartialOrigin{-1, kDate},
       {"HEAD https://h/f", "GET https://h/f (gzip)"}},
      {"no marker: continued as before", std::nullopt,
       {"HEAD https://h/f", "GET https://h/f bytes=8- if Sun, 06 Nov 1994 08:49:37 GMT"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dest_, body.substr(0, 8));
    // A finished transfer leaves its marker until the commit, so without this the row that wants
    // no marker would find the one of the row before.
    std::filesystem::remove(PartialMarkerPath(dest_));
    if (c.marker) {
      ASSERT_FALSE(WritePartialMarker({}, dest_, *c.marker));
    }
    Strings sent;
    // The script holds answers for both ways, so the choice shows in the requests and is not
    // forced by what is available.
    Transfer t = Run({{"HEAD https://h/f", File(body)},
                      {"GET https://h/f bytes=8-", Rest(body, 8)},
                      {"GET https://h/f", File(body)}},
                     sent);
    ASSERT_FALSE(t.error()) << t.error().text();
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(ReadFile(dest_), body);
    // The 8 bytes that were already there count as well.
    EXPECT_EQ(t.BytesComplete(), 20);
    EXPECT_TRUE(t.needs_commit());                         // the marker goes only with the commit
    EXPECT_EQ(Marker(dest_), (PartialOrigin{20, kDate}));  // what the bytes are now
  }
}

TEST_F(TransferEngineTest, MarkedWholeFileIsCommittedNotFetched) {
  const std::string body = "whole file";
  WriteFile(dest_, body);
  // The body is 10 bytes long, so size, marker and probe agree.
  ASSERT_FALSE(WritePartialMarker({}, dest_, {10, kDate}));
  Strings sent;
  // The script key without a method answers the HEAD; a GET would be answered too, and the check
  // of the requests is what rules it out.
  Transfer t = Run({{"https://h/f", File(body)}}, sent);
  ASSERT_FALSE(t.error()) << t.error().text();
  EXPECT_EQ(sent, Strings{"HEAD https://h/f"});
  // Nothing was fetched, yet the marker still stands and has to be removed by the commit.
  EXPECT_TRUE(t.needs_commit());
  EXPECT_TRUE(t.end_known());
}

TEST_F(TransferEngineTest, AnswersAndHowTheyEnd) {
  // The two redirects with an empty Location end differently: the 307 is taken as the final answer
  // and reported by its status, the 302 as a redirect that lacks its target.
  FakeAnswer empty_location = Answer(307, "refused");
  empty_location.headers = {{"Location", ""}};
  FakeAnswer moved = Answer(302, "");
  moved.headers = {{"Location", ""}};
  FakeAnswer closed = File("until close");
  // The body then ends with the connection, which cannot be told from a cut one: the transfer
  // succeeds but reports that the end is not known.
  closed.framed = false;
  FakeAnswer broken = File("part");
  // Comes after the body's bytes, so "part" is already stored when the error arrives and stays in
  // the file.
  broken.read_error = "connection reset by peer";
  FakeAnswer whole_instead_of_rest = File("new whole file");  // 200 to a Range request
  const struct Case {
    const char* what;
    FakeAnswer get;
    std::string error;
    std::string content;
    bool end_known;
    // clang-format off
  } cases[] = {
      {"307 with an empty Location is the answer", empty_location, "server returned 307 Temporary Redirect", "", false},
      {"302 with an empty Location", moved, "Get \"https://h/f\": 302 response missing Location header", "", false},
      {"body ended by the connection's close", closed, "", "until close", false},
      {"body ended by its framing", File("framed"), "", "framed", true},
      {"body broken off", broken, "connection reset by peer", "part", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the file is enough: with no destination, the transfer goes straight to the GET,
    // whatever marker stands beside it.
    std::filesystem::remove(dest_);
    Strings sent;
    Transfer t = Run({{"GET https://h/f", c.get}}, sent);
    EXPECT_EQ(sent, Strings{"GET https://h/f (gzip)"});
    EXPECT_EQ(t.error().text(), c.error);
    if (c.error.empty()) {
      // Looked at after a success only; for a failed transfer the row's value carries no meaning.
      EXPECT_EQ(t.end_known(), c.end_known);
    }
    // Empty content stands for no file at all, not for an empty one.
    if (c.content.empty()) {
      EXPECT_FALSE(Exists(dest_)) << "nothing is written for a refused answer";
    } else {
      EXPECT_EQ(ReadFile(dest_), c.content);
    }
  }

  // A Range request answered with the whole file: written anew from its start.
  WriteFile(dest_, "new ");
  std::filesystem::remove(PartialMarkerPath(dest_));
  Strings sent;
  // The file holds 4 bytes, so a range is sent, but the script has just the whole file to answer
  // it with. Appending would give "new new whole file" with 18 bytes; the right result has 14.
  Transfer t =
      Run({{"HEAD https://h/f", whole_instead_of_rest}, {"GET https://h/f", whole_instead_of_rest}},
          sent);
  ASSERT_FALSE(t.error()) << t.error().text();
  EXPECT_EQ(sent,
            (Strings{"HEAD https://h/f", "GET https://h/f bytes=4- if " + std::string(kDate)}));
  EXPECT_EQ(ReadFile(dest_), "new whole file");
  EXPECT_EQ(t.BytesComplete(), 14);
}

// A Range request answered with something that is not the rest of the same file: never
// appended, never "OK" for a file shorter than announced. A failure here leaves the kept
// bytes untouched (Download removes them with their marker).
TEST_F(TransferEngineTest, AnswersToARangeRequest) {
  const std::string body = "0123456789abcdefghij";
  // Assigning the headers replaces the whole set from Rest, so each of these answers differs from
  // a proper one in a single respect. Here the range fits and the date does not.
  FakeAnswer other_version = Rest(body, 8);
  other_version.headers = {{"Last-Modified", kOtherDate}, {"Content-Range", "bytes 8-19/20"}};
  FakeAnswer other_total = Rest(body, 8);
  // Sent without Last-Modified, so the total of 30 instead of 20 is the sole reason to refuse it.
  other_total.headers = {{"Content-Range", "bytes 8-19/30"}};
  FakeAnswer other_start = Rest(body, 8);
  other_start.headers = {{"Content-Range", "bytes 10-19/20"}};
  // Starts in the right place with the right total, so its 4 bytes are appended. The file then
  // ends at 12 of 20 bytes, which is reported as an unexpected end.
  FakeAnswer short_part = Answer(206, body.substr(8, 4));
  short_part.headers = {{"Content-Range", "bytes 8-11/20"}};
  FakeAnswer coded = Rest(body, 8);
  // The request with a range offers no coding, so even gzip, accepted for a whole file, is refused
  // here.
  coded.headers.push_back({"Content-Encoding", "gzip"});
  // Two lengths that disagree leave the end of the body open to doubt, and the answer is refused
  // before anything is written. Whether they come as two headers or as one list makes no
  // difference; "12, 12" agrees with itself and is accepted.
  FakeAnswer two_lengths = Rest(body, 8);
  two_lengths.headers.push_back({"Content-Length", "12"});
  two_lengths.headers.push_back({"Content-Length", "4"});
  FakeAnswer listed_lengths = Rest(body, 8);
  listed_lengths.headers.push_back({"Content-Length", "12, 4"});
  FakeAnswer same_lengths = Rest(body, 8);
  same_lengths.headers.push_back({"Content-Length", "12, 12"});
  const struct Case {
    const char* what;
    FakeAnswer get;
    std::string error;
    std::string content;  // the file afterwards
    // clang-format off
  } cases[] = {
      {"the rest", Rest(body, 8), "", body},
      {"repeated equal lengths", same_lengths, "", body},
      {"another version", other_version, "server returned a range that does not continue the file",
       body.substr(0, 8)},
      {"another total", other_total, "server returned a range that does not continue the file",
       body.substr(0, 8)},
      {"another start", other_start, "server returned a range that does not continue the file",
       body.substr(0, 8)},
      {"short of the total", short_part, "unexpected EOF", body.substr(0, 12)},
      {"coded though not offered", coded,
       "server sent the content coding \"gzip\" that was not asked for", body.substr(0, 8)},
      {"two lengths", two_lengths, "Get \"https://h/f\": differing Content-Length values",
       body.substr(0, 8)},
      {"a list of two lengths", listed_lengths,
       "Get \"https://h/f\": differing Content-Length values", body.substr(0, 8)},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dest_, body.substr(0, 8));
    std::filesystem::remove(PartialMarkerPath(dest_));
    // The same origin as the probe will report, so each row gets as far as the request with a
    // range.
    ASSERT_FALSE(WritePartialMarker({}, dest_, {20, kDate}));
    Strings sent;
    Transfer t = Run({{"HEAD https://h/f", File(body)}, {"GET https://h/f bytes=8-", c.get}}, sent);
    EXPECT_EQ(t.error().text(), c.error);
    // Answers refused by their headers leave the 8 bytes as they were; only the short part has
    // added to them.
    EXPECT_EQ(ReadFile(dest_), c.content);
    EXPECT_EQ(Marker(dest_), (PartialOrigin{20, kDate})) << "still marked";
  }
}

// Plain GETs: the file must end at the announced size; a coding the request did not offer
// is refused.
TEST_F(TransferEngineTest, WholeFileOrFailure) {
  FakeAnswer short_whole = File("0123456789");
  // With no length in the answer, the end of the body alone does not show that half the file is
  // missing.
  short_whole.announced_length = -1;  // the probe's length is all there is
  FakeAnswer deflated = File("xx");
  deflated.headers.push_back({"Content-Encoding", "deflate"});
  // "identity" names the absence of a coding, so it passes although the request offered gzip
  // alone.
  FakeAnswer identity = File("plain");
  identity.headers.push_back({"Content-Encoding", "identity"});
  const struct Case {
    const char* what;
    FakeAnswer get;
    std::string error;
    // clang-format off
  } cases[] = {
      {"a length that the body meets", File("0123456789"), ""},
      {"identity is no coding", identity, ""},
      {"a coding other than the gzip offered", deflated,
       "server sent the content coding \"deflate\" that was not asked for"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With no file there is no probe, so the script needs an answer for the GET only.
    std::filesystem::remove(dest_);
    Strings sent;
    Transfer t = Run({{"GET https://h/f", c.get}}, sent);
    EXPECT_EQ(t.error().text(), c.error);
  }
  // A file rewritten after a probe that announced 20 bytes, from an answer without a
  // length that ends after 10.
  WriteFile(dest_, "old");
  std::filesystem::remove(PartialMarkerPath(dest_));
  Strings sent;
  // Announces 20 bytes without offering ranges, so the old file is rewritten and not continued.
  FakeAnswer probe = File(std::string(20, 'p'), false);
  // The length from the probe is kept for the later GET: its answer ends after 10 bytes, and 10 of
  // 20 is a failure although the answer itself announced nothing.
  Transfer t = Run({{"HEAD https://h/f", probe}, {"GET https://h/f", short_whole}}, sent);
  EXPECT_EQ(sent, (Strings{"HEAD https://h/f", "GET https://h/f (gzip)"}));
  EXPECT_EQ(t.error().text(), "unexpected EOF");
}

// Whatever stands at the marker's path is never followed, read through, blocked on or
// written through; what is not a regular file fails the transfer and keeps the file.
TEST_F(TransferEngineTest, MarkerPathsThatAreNoMarkers) {
  const std::string body = "0123456789abcdefghij";
  const std::string outside = dir_ + "/outside";
  const std::string marker = PartialMarkerPath(dest_);
  // The rows fall into two groups. Links, a FIFO and a directory stop the transfer before any
  // request. Regular files that hold no valid marker text, the hard link among them, count as
  // unreadable markers, so the destination is written anew.
  const struct Case {
    const char* what;
    // Run after the clean-up of each row, because the marker's path must be free when the object
    // is created.
    std::function<void()> plant;
    std::string error;  // "" : the transfer writes the file anew and succeeds
    // clang-format off
  } cases[] = {
      {"link to an outside file", [&] { symlink(outside.c_str(), marker.c_str()); },
       marker + " is a link, not a regular file"},
      {"dangling link", [&] { symlink((dir_ + "/nowhere").c_str(), marker.c_str()); },
       marker + " is a link, not a regular file"},
      {"link to /dev/zero", [&] { symlink("/dev/zero", marker.c_str()); },
       marker + " is a link, not a regular file"},
      {"FIFO", [&] { mkfifo(marker.c_str(), 0644); }, marker + " is not a regular file"},
      {"directory", [&] {
         std::filesystem::create_directories(marker + "/sub");
       }, marker + " is a directory"},
      {"hard link to an outside file", [&] { link(outside.c_str(), marker.c_str()); }, ""},
      {"a big regular file", [&] { WriteFile(marker, std::string(1 << 20, 'm')); }, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a link itself and not its target, and a directory with its contents. It has to come
    // before the outside file is written, since a hard link from an earlier row would still share
    // that file's data.
    std::filesystem::remove_all(marker);
    WriteFile(outside, "outside the card");
    WriteFile(dest_, "0123");
    // Comes after the outside file exists, as a hard link needs an existing target.
    c.plant();
    Strings sent;
    Transfer t = Run({{"HEAD https://h/f", File(body)}, {"GET https://h/f", File(body)}}, sent);
    // For the hard link this shows that the marker was replaced by a new file: writing in place
    // would have changed the outside file through the shared data.
    EXPECT_EQ(ReadFile(outside), "outside the card");
    if (c.error.empty()) {
      ASSERT_FALSE(t.error()) << t.error().text();
      EXPECT_EQ(ReadFile(dest_), body);
      EXPECT_EQ(Marker(dest_), (PartialOrigin{20, kDate})) << "a marker of its own";
    } else {
      EXPECT_EQ(t.error().text(), "the partial-file marker cannot be used: " + c.error);
      // Tells the caller to leave the destination alone: the failure concerns the marker, and the
      // 4 bytes are still as they were.
      EXPECT_TRUE(t.keeps_destination());
      EXPECT_EQ(sent, Strings{}) << "nothing is sent";
      EXPECT_EQ(ReadFile(dest_), "0123");
    }
  }

  // Without a file to continue the marker is only written: whatever stands there goes.
  for (const char* target : {"outside", "nowhere", "/dev/null"}) {
    SCOPED_TRACE(target);
    std::filesystem::remove_all(marker);
    // With no destination the old marker is not read, so a link there is no longer an error; it is
    // simply replaced.
    std::filesystem::remove(dest_);
    WriteFile(outside, "outside the card");
    // A target with a leading slash is used as it is; the others are names in the test's
    // directory.
    const std::string to = target[0] == '/' ? std::string(target) : dir_ + "/" + target;
    ASSERT_EQ(symlink(to.c_str(), marker.c_str()), 0);
    Strings sent;
    Transfer t = Run({{"GET https://h/f", File(body)}}, sent);
    ASSERT_FALSE(t.error()) << t.error().text();
    EXPECT_EQ(ReadFile(outside), "outside the card");
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(Exists(dir_ + "/nowhere"));
    EXPECT_EQ(Marker(dest_), (PartialOrigin{20, kDate}));
  }
  // A directory there fails the transfer before anything is written.
  std::filesystem::remove_all(marker);
  std::filesystem::remove(dest_);
  // The inner directory keeps the marker's path from being an empty directory, which a plain
  // removal could clear away.
  std::filesystem::create_directories(marker + "/sub");
  Strings sent;
  Transfer t = Run({{"GET https://h/f", File(body)}}, sent);
  // The text differs from that of the table above: there the marker could not be read, here it
  // cannot be replaced.
  EXPECT_EQ(t.error().text(),
            "cannot replace the partial-file marker: remove " + marker + ": is a directory");
  EXPECT_FALSE(Exists(dest_));
}

}  // namespace
}  // namespace korval::update
