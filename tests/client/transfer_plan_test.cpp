// The transfer's decisions: the plan as a table, and the engine over scripted answers
// (requests sent, the destination, its marker, the error texts).
#include "client/transfer_plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "client/fake_transport.h"
#include "client/partial_file.h"
#include "client/transfer.h"
#include "client/transfer_fixture.h"

namespace korval::client {
namespace {

using korval::testing::Answer;
using korval::testing::Exists;
using korval::testing::FakeAnswer;
using korval::testing::FakeTransport;
using korval::testing::ReadFile;
using korval::testing::WriteFile;
using Strings = std::vector<std::string>;

// Probes and scripted files carry this date unless told otherwise, so a marker holding it agrees
// with the server by default; kOtherDate is for a file that changed since.
constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kOtherDate = "Mon, 07 Nov 1994 08:49:37 GMT";

ProbeFacts Probe(int status, int64_t length, bool ranges, std::string modified = kDate) {
  return ProbeFacts{status, length, ranges, std::move(modified)};
}

// Turns a step into text so that a failing row prints "continue" against "rewrite" and not two
// numbers. The switch has no default, which lets a compiler warn when a new PlanStep has no case
// here; until then such a step reads "?".
const char* Name(PlanStep step) {
  switch (step) {
    case PlanStep::kProbe: return "probe";
    case PlanStep::kFresh: return "fresh";
    case PlanStep::kContinue: return "continue";
    case PlanStep::kComplete: return "complete";
    case PlanStep::kRewrite: return "rewrite";
    case PlanStep::kBadContentLength: return "bad content length";
  }
  return "?";
}

// The marker is settled before the announced length: an unmarked file whose probe has no length
// gives kBadContentLength, while the same probe with a marker {-1, kDate} gives kRewrite. A marker
// that agrees with the probe changes nothing: 120 bytes against 100 announced is kBadContentLength
// either way, and 40 against 100 with ranges continues.
TEST(TransferPlanTest, Table) {
  const PartialOrigin started{100, kDate};
  const struct Case {
    const char* what;
    std::optional<int64_t> size;
    // As the length here, -1 is a start without a known length and -2 a marker that could not be
    // read; neither lets the old bytes be continued.
    std::optional<PartialOrigin> marker;
    std::optional<ProbeFacts> probe;
    PlanStep step;
    // The file's size where its bytes are kept (40 to continue, 100 when complete), 0 in the other
    // rows.
    int64_t offset;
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
  for (const Case& c : cases) {
    const TransferPlan plan = PlanTransfer(c.size, c.marker, c.probe);
    EXPECT_STREQ(Name(plan.step), Name(c.step)) << c.what;
    EXPECT_EQ(plan.offset, c.offset) << c.what;
  }
}

// ---- the engine over scripted answers ----

FakeAnswer File(const std::string& body, bool ranges = true, std::string modified = kDate) {
  FakeAnswer answer = Answer(200, body);
  if (ranges) answer.headers.push_back({"Accept-Ranges", "bytes"});
  if (!modified.empty()) answer.headers.push_back({"Last-Modified", modified});
  return answer;
}

// Answers a range with the bytes from `from` to the end. For the 20-byte body and 8, the 12 bytes
// "89abcdefghij" go out under "bytes 8-19/20": the last position is inclusive, hence size() - 1.
// `from` must not exceed the body's size, or substr throws.
FakeAnswer Rest(const std::string& body, int64_t from) {
  FakeAnswer answer = File(body.substr(from));
  answer.status = 206;
  answer.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size())});
  return answer;
}

class TransferEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the six X in place, so the text has to be a mutable
    // string and is copied to dir_ only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "korval-engine-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    dest_ = dir_ + "/f.bin";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs a transfer of kUrl into the destination over `script`; `sent` receives the hops
  // ("METHOD URL [RANGE]").
  Transfer Run(std::map<std::string, FakeAnswer> script, Strings& sent, TransferOptions options = {}) {
    auto transport = std::make_unique<FakeTransport>();
    transport->script = std::move(script);
    // The transfer takes the transport over, so this plain pointer is what is left to read the
    // requests by; it is used only while `t` is alive and after Wait, when the list is complete.
    FakeTransport* seen = transport.get();
    Transfer t = Transfer::Start(dest_, kUrl, std::move(options), std::move(transport));
    t.Wait();
    sent.clear();
    for (const auto& r : seen->sent) {
      std::string line = r.method + " " + r.url;
      if (auto range = r.headers.Find("Range")) line += " " + std::string(*range);
      if (auto coding = r.headers.Find("Accept-Encoding")) line += " (" + std::string(*coding) + ")";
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
  const struct Case {
    const char* what;
    std::optional<PartialOrigin> marker;
    Strings sent;
  } cases[] = {
      {"same origin: continued", PartialOrigin{20, kDate},
       {"HEAD https://h/f", "GET https://h/f bytes=8-"}},
      {"changed on the server: rewritten", PartialOrigin{20, kOtherDate},
       {"HEAD https://h/f", "GET https://h/f (gzip)"}},
      {"started without a length: rewritten", PartialOrigin{-1, kDate},
       {"HEAD https://h/f", "GET https://h/f (gzip)"}},
      {"no marker: continued as before", std::nullopt,
       {"HEAD https://h/f", "GET https://h/f bytes=8-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dest_, body.substr(0, 8));
    // An earlier case leaves its marker behind, as nothing commits here; without this the last
    // case would not be an unmarked file.
    std::filesystem::remove(PartialMarkerPath(dest_));
    if (c.marker) {
      ASSERT_FALSE(WritePartialMarker(dest_, *c.marker));
    }
    Strings sent;
    // Both GETs have an answer and both lead to the whole body, so a wrong choice shows in `sent`
    // and not in the file.
    Transfer t = Run({{"HEAD https://h/f", File(body)},
                      {"GET https://h/f bytes=8-", Rest(body, 8)},
                      {"GET https://h/f", File(body)}},
                     sent);
    ASSERT_FALSE(t.error()) << t.error().text();
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(ReadFile(dest_), body);
    // Counts the bytes found as well as those fetched: 8 + 12 when continued, 20 when rewritten.
    EXPECT_EQ(t.BytesComplete(), 20);
    EXPECT_TRUE(t.needs_commit());  // the marker goes only with the commit
    EXPECT_EQ(ReadPartialMarker(dest_), (PartialOrigin{20, kDate}));  // what the bytes are now
  }
}

TEST_F(TransferEngineTest, MarkedWholeFileIsCommittedNotFetched) {
  const std::string body = "whole file";
  WriteFile(dest_, body);
  ASSERT_FALSE(WritePartialMarker(dest_, {10, kDate}));
  Strings sent;
  // The destination holds the 10 bytes the HEAD announces and the marker agrees, so the plan is
  // kComplete and no GET follows.
  Transfer t = Run({{"https://h/f", File(body)}}, sent);
  ASSERT_FALSE(t.error()) << t.error().text();
  EXPECT_EQ(sent, Strings{"HEAD https://h/f"});
  EXPECT_TRUE(t.needs_commit());
  EXPECT_TRUE(t.end_known());
}

TEST_F(TransferEngineTest, AnswersAndHowTheyEnd) {
  FakeAnswer empty_location = Answer(307, "refused");
  empty_location.headers = {{"Location", ""}};
  FakeAnswer moved = Answer(302, "");
  moved.headers = {{"Location", ""}};
  FakeAnswer closed = File("until close");
  closed.framed = false;
  FakeAnswer broken = File("part");
  // The body's four bytes are delivered before this error, so the row expects both the error and
  // "part" on disk.
  broken.read_error = "connection reset by peer";
  FakeAnswer whole_instead_of_rest = File("new whole file");  // 200 to a Range request
  const struct Case {
    const char* what;
    FakeAnswer get;
    std::string error;
    std::string content;
    bool end_known;
  } cases[] = {
      {"307 with an empty Location is the answer", empty_location, "server returned 307 Temporary Redirect", "", false},
      {"302 with an empty Location", moved, "Get \"https://h/f\": 302 response missing Location header", "", false},
      {"body ended by the connection's close", closed, "", "until close", false},
      {"body ended by its framing", File("framed"), "", "framed", true},
      {"body broken off", broken, "connection reset by peer", "part", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With no file there is nothing to probe, which is why a single GET is expected.
    std::filesystem::remove(dest_);
    Strings sent;
    Transfer t = Run({{"GET https://h/f", c.get}}, sent);
    EXPECT_EQ(sent, Strings{"GET https://h/f (gzip)"});
    EXPECT_EQ(t.error().text(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(t.end_known(), c.end_known);
    }
    if (c.content.empty()) {
      EXPECT_FALSE(Exists(dest_)) << "nothing is written for a refused answer";
    } else {
      EXPECT_EQ(ReadFile(dest_), c.content);
    }
  }

  // A Range request answered with the whole file: written anew from its start.
  WriteFile(dest_, "new ");
  // Without a marker the probe alone decides: 14 bytes announced, ranges offered, 4 there, so the
  // GET asks for bytes=4-.
  std::filesystem::remove(PartialMarkerPath(dest_));
  Strings sent;
  Transfer t = Run({{"HEAD https://h/f", whole_instead_of_rest}, {"GET https://h/f", whole_instead_of_rest}}, sent);
  ASSERT_FALSE(t.error()) << t.error().text();
  EXPECT_EQ(sent, (Strings{"HEAD https://h/f", "GET https://h/f bytes=4-"}));
  EXPECT_EQ(ReadFile(dest_), "new whole file");
  // 14 and not 18: the 4 bytes found no longer count once the answer is a 200. Appending would
  // have left "new new whole file".
  EXPECT_EQ(t.BytesComplete(), 14);
}

}  // namespace
}  // namespace korval::client
