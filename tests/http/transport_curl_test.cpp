// The libcurl transport against the local HTTPS server: one hop, nothing followed or
// decoded, the body pulled in pieces, connections kept per transport.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "update/transfer_fixture.h"
#include "http/transport.h"

namespace korval::http {
namespace {

using korval::testing::Pattern;

class CurlTransportTest : public korval::testing::TransferFixture {
 protected:
  static HopRequest Get(const std::string& url) {
    HopRequest request;
    request.method = "GET";
    request.url = url;
    request.headers.Add("User-Agent", "transport-test/1");
    return request;
  }

  // The whole body, or the read error's text after "ERROR ".
  static std::string ReadAll(HopResponse& response, size_t* largest = nullptr) {
    std::string out;
    std::string buffer(100000, '\0');
    for (;;) {
      const auto r = response.Read(buffer.data(), buffer.size());
      if (r.kind == HopResponse::ReadKind::kEnd) return out;
      if (r.kind == HopResponse::ReadKind::kError) return out + "ERROR " + r.error.text();
      if (largest != nullptr) *largest = std::max(*largest, r.size);
      out.append(buffer.data(), r.size);
    }
  }
};

TEST_F(CurlTransportTest, OneHopAsItCame) {
  const std::string body = Pattern(300000);
  server_->SetRoutes(fmt::format(
      R"({{"/r": {{"status": 302, "headers": {{"Location": "", "X-Mixed": " Value "}}, "body": "moved"}},
          "/f": {{"file": "{}"}}, "/z": {{"body": "zipped text", "gzip": true}}}})",
      Source("f", body)));
  auto transport = NewTransport();
  std::unique_ptr<HopResponse> answer;

  ASSERT_FALSE(transport->Send(Get(server_->Url("/r")), answer));
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->headers.Find("location"), "");  // an empty value, as sent
  EXPECT_EQ(answer->headers.Find("x-mixed"), "Value");
  EXPECT_EQ(answer->version, HttpVersion::k1_1);
  EXPECT_EQ(ReadAll(*answer), "moved");
  EXPECT_TRUE(answer->ended_by_framing());

  size_t largest = 0;
  ASSERT_FALSE(transport->Send(Get(server_->Url("/f")), answer));
  EXPECT_EQ(answer->announced_length, 300000);
  EXPECT_TRUE(ReadAll(*answer, &largest) == body);
  EXPECT_LE(largest, HopResponse::kMaxRead);

  HopRequest zipped = Get(server_->Url("/z"));
  zipped.headers.Add("Accept-Encoding", "gzip");
  ASSERT_FALSE(transport->Send(zipped, answer));
  EXPECT_EQ(answer->headers.Find("Content-Encoding"), "gzip");
  const std::string coded = ReadAll(*answer);
  EXPECT_EQ(coded.substr(0, 2), "\x1f\x8b");  // not decoded

  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].peer, requests[2].peer);  // one connection, kept
  EXPECT_EQ(requests[0].headers.at("user-agent"), "transport-test/1");
  EXPECT_EQ(requests[0].headers.count("accept"), 0u);
  EXPECT_EQ(requests[0].headers.count("accept-encoding"), 0u);

  auto other = NewTransport();
  ASSERT_FALSE(other->Send(Get(server_->Url("/r")), answer));
  answer.reset();
  EXPECT_NE(server_->Requests().back().peer, requests[0].peer);  // never shared
}

TEST_F(CurlTransportTest, HowBodiesEnd) {
  // The chunked bodies are sent as they are, coding and all, followed by the close.
  server_->SetRoutes(R"({"/cut": {"body": "0123456789", "cut_after": 4},
      "/close": {"body": "until close", "no_length": true},
      "/chunked": {"headers": {"Transfer-Encoding": "Chunked"}, "no_length": true,
                   "body": "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      "/chunked-cut": {"headers": {"Transfer-Encoding": "Chunked"}, "no_length": true,
                       "body": "5\r\nhello\r\n"}})");
  auto transport = NewTransport();
  std::unique_ptr<HopResponse> answer;
  ASSERT_FALSE(transport->Send(Get(server_->Url("/cut")), answer));
  EXPECT_EQ(ReadAll(*answer), "0123ERROR unexpected EOF");

  ASSERT_FALSE(transport->Send(Get(server_->Url("/close")), answer));
  EXPECT_EQ(ReadAll(*answer), "until close");
  EXPECT_FALSE(answer->ended_by_framing());

  // "Chunked" in any letter case is the chunked coding: its last chunk tells the end.
  ASSERT_FALSE(transport->Send(Get(server_->Url("/chunked")), answer));
  EXPECT_EQ(answer->announced_length, -1);
  EXPECT_EQ(ReadAll(*answer), "hello world");
  EXPECT_TRUE(answer->ended_by_framing());

  ASSERT_FALSE(transport->Send(Get(server_->Url("/chunked-cut")), answer));
  EXPECT_EQ(ReadAll(*answer), "helloERROR unexpected EOF");

  HopRequest head = Get(server_->Url("/cut"));
  head.method = "HEAD";
  ASSERT_FALSE(transport->Send(head, answer));
  EXPECT_EQ(answer->announced_length, 10);
  EXPECT_EQ(ReadAll(*answer), "");
  EXPECT_TRUE(answer->ended_by_framing());
}

// A body counts as arrived only once nothing is left to wait for: a reader may then copy it
// without a thread of its own.
TEST_F(CurlTransportTest, ArrivedOnlyWhenTheBodyIsHeld) {
  server_->SetRoutes(R"({"/stall": {"body": "0123456789", "cut_after": 4, "stall_ms": 500}})");
  auto transport = NewTransport();
  std::unique_ptr<HopResponse> answer;
  ASSERT_FALSE(transport->Send(Get(server_->Url("/stall")), answer));
  EXPECT_FALSE(answer->Arrived());  // the server still holds the rest
  EXPECT_EQ(ReadAll(*answer), "0123ERROR unexpected EOF");
  EXPECT_TRUE(answer->Arrived());  // the end, here an error, is known
}

TEST_F(CurlTransportTest, HeadersTooLarge) {
  server_->SetRoutes(fmt::format(R"({{"/huge": {{"headers": {{"X-Big": "{}"}}, "body": "x"}}}})",
                                 std::string(300000, 'b')));
  auto transport = NewTransport();
  std::unique_ptr<HopResponse> answer;
  EXPECT_EQ(transport->Send(Get(server_->Url("/huge")), answer).text(),
            "server response headers too large");
}

TEST_F(CurlTransportTest, TrustStoreFollowsTheEnvironment) {
  server_->SetRoutes(R"({"/x": {"body": "x"}})");
  auto transport = NewTransport();
  std::unique_ptr<HopResponse> answer;
  unsetenv("SSL_CERT_FILE");  // the system's roots do not know the test CA
  const Error err = transport->Send(Get(server_->Url("/x")), answer);
  EXPECT_EQ(err.text().rfind("SSL certificate problem", 0), 0u) << err.text();
  setenv("SSL_CERT_FILE", server_->CaFile().c_str(), 1);
  // The same transport: its next connection takes the store of the setting now.
  const Error again = transport->Send(Get(server_->Url("/x")), answer);
  EXPECT_FALSE(again) << again.text();
}

}  // namespace
}  // namespace korval::http
