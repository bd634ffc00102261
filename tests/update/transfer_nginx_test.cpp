// Transfers against nginx as a real peer: HTTP/2 over TLS, its own Accept-Ranges, Range
// handling and Last-Modified.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "http/document_client.h"
#include "update/transfer.h"
#include "update/transfer_fixture.h"
#include "harness/nginx_server.h"

namespace korval::update {
namespace {

using korval::testing::NginxServer;
using korval::testing::Pattern;
using korval::testing::ReadFile;
using korval::testing::SetTimes;
using korval::testing::Times;
using korval::testing::WriteFile;
using Strings = std::vector<std::string>;

// Runs transfers and document fetches against one nginx shared by the suite, and judges them by
// the stored file, its times, the byte counts and nginx's access log. Before each test the served
// file is written again with a fixed modification time and the current length of the log is noted.
// Served relies on that length to return the lines added since, which show whether a HEAD came
// first and which range was asked for.
constexpr int64_t kServedTime = 1500000000;  // 2017-07-14, the served file's mtime

class TransferNginxTest : public ::testing::Test {
 protected:
  // SSL_CERT_FILE applies to the whole process and has to name this server's CA before the first
  // transfer opens a TLS connection.
  static void SetUpTestSuite() {
    nginx_ = std::make_unique<NginxServer>();
    setenv("SSL_CERT_FILE", nginx_->CaFile().c_str(), 1);
  }
  static void TearDownTestSuite() { nginx_.reset(); }

  void SetUp() override {
    umask(022);
    // The directory carries the test's name, so a file left by one test is not found as an
    // existing destination by another.
    out_ = nginx_->DocRoot() + "/../out-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(out_);
    body_ = Pattern(300000);
    WriteFile(nginx_->DocRoot() + "/core.rbf", body_);
    // Has to follow the write, which would set the time to now; nginx derives Last-Modified from
    // it.
    SetTimes(nginx_->DocRoot() + "/core.rbf", kServedTime);
    // The log grows over the whole suite; this count separates earlier tests' lines from this
    // one's.
    served_ = nginx_->AccessLog().size();
  }

  // Waits before returning, so the accessors the tests read describe a finished transfer.
  static Transfer Fetch(const std::string& destination, const std::string& url) {
    Transfer transfer = Transfer::Start(destination, url);
    transfer.Wait();
    return transfer;
  }

  // The access-log lines of this test's requests.
  Strings Served(size_t n) const {
    // nginx logs a request once it has been dealt with, which can be after the client has its
    // answer, so the lines are awaited. The wait takes a total: with 5 lines noted and n of 2 it
    // asks for 7 and drops the first 5.
    Strings lines = nginx_->AwaitAccessLog(served_ + n);
    return Strings(lines.begin() + static_cast<long>(served_), lines.end());
  }

  static inline std::unique_ptr<NginxServer> nginx_;
  std::string out_;
  std::string body_;
  size_t served_ = 0;
};

TEST_F(TransferNginxTest, FreshDownloadOverHttp2TakesLastModified) {
  // The directory "new" does not exist yet; the transfer has to create it.
  const std::string dest = out_ + "/new/core.rbf";

  Transfer t = Fetch(dest, nginx_->Url("/core.rbf"));

  ASSERT_FALSE(t.error()) << t.error().text();
  // Reading the file can move its access time, so the times come first.
  EXPECT_EQ(Times(dest), std::make_pair(kServedTime, kServedTime));  // before reading it
  EXPECT_EQ(ReadFile(dest), body_);
  EXPECT_EQ(t.BytesComplete(), 300000);
  EXPECT_EQ(t.http_version(), http::HttpVersion::k2);
  // With no file at the destination there is nothing to probe for: one GET, no HEAD and no range.
  EXPECT_EQ(Served(1), Strings{"GET /core.rbf HTTP/2.0 200 \"-\""});
}

TEST_F(TransferNginxTest, TruncatedCopyIsContinuedWithRange) {
  const std::string dest = out_ + "/core.rbf";
  // A correct beginning without a marker. The range starts at its size, 123456, and the remaining
  // 176544 bytes bring the count to 300000.
  WriteFile(dest, body_.substr(0, 123456));

  Transfer t = Fetch(dest, nginx_->Url("/core.rbf"));

  ASSERT_FALSE(t.error()) << t.error().text();
  EXPECT_EQ(ReadFile(dest), body_);
  EXPECT_EQ(t.BytesComplete(), 300000);
  EXPECT_EQ(Served(2), (Strings{"HEAD /core.rbf HTTP/2.0 200 \"-\"",
                                "GET /core.rbf HTTP/2.0 206 \"bytes=123456-\""}));
}

TEST_F(TransferNginxTest, CompleteFileIsLeftUntouched) {
  const std::string dest = out_ + "/core.rbf";
  WriteFile(dest, body_);
  // Differs from the served time, so either a rewrite or a mere update of the times would show.
  SetTimes(dest, 1000000000);

  Transfer t = Fetch(dest, nginx_->Url("/core.rbf"));

  ASSERT_FALSE(t.error()) << t.error().text();
  EXPECT_EQ(t.BytesComplete(), 300000);
  EXPECT_EQ(Times(dest), std::make_pair(int64_t{1000000000}, int64_t{1000000000}));
  EXPECT_EQ(Served(1), Strings{"HEAD /core.rbf HTTP/2.0 200 \"-\""});
}

TEST_F(TransferNginxTest, GzipCodedTextIsStoredDecoded) {
  const std::string text(100000, 't');
  WriteFile(nginx_->DocRoot() + "/notes.txt", text);
  const std::string dest = out_ + "/notes.txt";

  Transfer t = Fetch(dest, nginx_->Url("/notes.txt"));

  ASSERT_FALSE(t.error()) << t.error().text();
  EXPECT_EQ(ReadFile(dest), text);
  // Counts the decoded text as stored, not the bytes that crossed the wire.
  EXPECT_EQ(t.BytesComplete(), 100000);
}

}  // namespace
}  // namespace korval::update

namespace korval::update {
namespace {

// Small bodies over HTTP/2 arrive with their headers, in the same read from the socket.
TEST_F(TransferNginxTest, SmallBodiesOverHttp2) {
  // One body of 9 bytes and one of 40000, so both a tiny answer and a larger one are covered.
  for (const std::string& body : {std::string("[\"a\",\"b\"]"), Pattern(40000)}) {
    WriteFile(nginx_->DocRoot() + "/small.json", body);
    auto transport = http::NewTransport();
    for (int round = 0; round < 2; ++round) {  // a new connection, then a reused one
      http::HopRequest request;
      request.method = "GET";
      request.url = nginx_->Url("/small.json");
      std::unique_ptr<http::HopResponse> answer;
      ASSERT_FALSE(transport->Send(request, answer));
      EXPECT_EQ(answer->version, http::HttpVersion::k2);
      std::string got;
      char buffer[http::HopResponse::kMaxRead];
      // Reads until the end is reported; an error fails the test at once, since the loop would
      // have no other way out.
      for (;;) {
        const auto r = answer->Read(buffer, sizeof buffer);
        ASSERT_NE(r.kind, http::HopResponse::ReadKind::kError) << r.error.text();
        if (r.kind == http::HopResponse::ReadKind::kEnd) break;
        got.append(buffer, r.size);
      }
      EXPECT_EQ(got.size(), body.size()) << round;
      // The end must come from the protocol's framing and not from a closed connection, or a cut
      // body could pass for a whole one.
      EXPECT_TRUE(answer->ended_by_framing());
    }
    http::Document document;
    ASSERT_FALSE(http::FetchDocument(nginx_->Url("/small.json"), document));
    EXPECT_EQ(document.body.size(), body.size());
  }
}

}  // namespace
}  // namespace korval::update
