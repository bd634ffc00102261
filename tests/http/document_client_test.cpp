// The document client over real TLS to the local harness.
#include "http/document_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "harness/test_server.h"

namespace korval::http {
namespace {

using korval::testing::TestServer;

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<TestServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                             "no_proxy", "SSL_CERT_DIR"}) {
      unsetenv(name);
    }
    setenv("SSL_CERT_FILE", server_->CaFile().c_str(), 1);
    server_->SetRoutes("{}");
    server_->ClearRequests();
  }

  // The build's server URL reaches the harness through its CONNECT proxy.
  void UseProxy() const { setenv("HTTPS_PROXY", server_->ProxyUrl().c_str(), 1); }

  static std::string Get(const std::string& url, Error& err) {
    Document doc;
    err = FetchDocument(url, doc);
    return doc.body;
  }

  static std::unique_ptr<TestServer> server_;
};

std::unique_ptr<TestServer> HttpTest::server_;

// Routes /hop1 .. /hop10, each redirecting to the next (with every redirect status in
// turn), /hop10 to /done.
std::string ChainRoutes() {
  const int statuses[] = {301, 302, 303, 307, 308};
  std::string routes = R"({"/done": {"body": "arrived"})";
  for (int i = 1; i <= 10; ++i) {
    const std::string next = i == 10 ? "/done" : fmt::format("/hop{}", i + 1);
    routes += fmt::format(
        R"(, "/hop{}": {{"status": {}, "headers": {{"Location": "{}"}}, "body": "hop"}})", i,
        statuses[i % 5], next);
  }
  return routes + "}";
}

TEST_F(HttpTest, RedirectChainOfTenRequestsIsFollowedWithReferers) {
  server_->SetRoutes(ChainRoutes());
  Error err;
  EXPECT_EQ(Get(server_->Url("/hop2"), err), "arrived");  // 9 redirects + the answer
  ASSERT_FALSE(err) << err.text();

  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(requests[0].headers.count("referer"), 0u);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].headers.at("referer"), server_->Url(requests[i - 1].path));
  }
}

TEST_F(HttpTest, EleventhRequestIsNotMade) {
  server_->SetRoutes(ChainRoutes());
  Error err;
  Get(server_->Url("/hop1"), err);
  EXPECT_EQ(err.text(),
            fmt::format("Get \"{}\": stopped after 10 redirects", server_->Url("/done")));
  EXPECT_EQ(server_->Requests().size(), 10u);
}

TEST_F(HttpTest, RedirectWithoutLocation) {
  struct Case {
    int status;
    std::string want_error;  // "" when the redirect's own body is the answer
  };
  const Case cases[] = {
      {301, "301 response missing Location header"},
      {302, "302 response missing Location header"},
      {303, "303 response missing Location header"},
      {307, ""},
      {308, ""},
  };
  // No Location at all, and "Location:" with nothing after it: the same.
  for (const char* headers : {"{}", R"({"Location": ""})"}) {
    for (const Case& c : cases) {
      server_->SetRoutes(fmt::format(
          R"({{"/r": {{"status": {}, "headers": {}, "body": "[\"kept\"]"}}}})", c.status, headers));
      Error err;
      const std::string body = Get(server_->Url("/r"), err);
      if (c.want_error.empty()) {
        EXPECT_FALSE(err) << c.status << headers << ": " << err.text();
        EXPECT_EQ(body, "[\"kept\"]") << c.status << headers;
      } else {
        EXPECT_EQ(err.text(), fmt::format("Get \"{}\": {}", server_->Url("/r"), c.want_error))
            << headers;
      }
    }
  }
}

TEST_F(HttpTest, HeadersTooLargeAreReportedSo) {
  server_->SetRoutes(fmt::format(R"({{"/big": {{"headers": {{"X-Big": "{}"}}, "body": "[]"}}}})",
                                 std::string(200000, 'b')));
  Error err;
  Get(server_->Url("/big"), err);
  EXPECT_EQ(err.text(),
            fmt::format("Get \"{}\": server response headers too large", server_->Url("/big")));
}

TEST_F(HttpTest, OtherStatusesWithLocationAreAnswers) {
  for (int status : {200, 300, 404, 500}) {
    server_->SetRoutes(fmt::format(
        R"({{"/r": {{"status": {}, "headers": {{"Location": "/elsewhere"}}, "body": "here"}}}})",
        status));
    Error err;
    EXPECT_EQ(Get(server_->Url("/r"), err), "here") << status;
    EXPECT_FALSE(err) << status;
  }
}

TEST_F(HttpTest, NoRefererFromHttpsToHttp) {
  server_->SetRoutes(fmt::format(
      R"({{"/down": {{"status": 302, "headers": {{"Location": "{}"}}}},
          "/plain1": {{"status": 302, "headers": {{"Location": "/plain2"}}}},
          "/plain2": {{"body": "plain"}}}})",
      server_->PlainUrl("/plain1")));
  Error err;
  EXPECT_EQ(Get(server_->Url("/down"), err), "plain");
  ASSERT_FALSE(err) << err.text();
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].headers.count("referer"), 0u);
  EXPECT_EQ(requests[2].headers.at("referer"), server_->PlainUrl("/plain1"));
}

TEST_F(HttpTest, RequestHeadersAndGzip) {
  server_->SetRoutes(R"({"/z": {"body": "[\"zipped\"]", "gzip": true}})");
  Error err;
  EXPECT_EQ(Get(server_->Url("/z"), err), "[\"zipped\"]");
  ASSERT_FALSE(err) << err.text();
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers.at("accept-encoding"), "gzip");
  EXPECT_EQ(requests[0].headers.count("user-agent"), 0u);  // the library's default: none
  EXPECT_EQ(requests[0].headers.count("accept"), 0u);
  EXPECT_EQ(requests[0].headers.count("cookie"), 0u);
}

// The bound counts the bytes of the body as the decoder gets them, gzip undone.
TEST_F(HttpTest, DocumentsAreBoundedAfterDecoding) {
  const std::string at(100, 'a');
  server_->SetRoutes(fmt::format(
      R"({{"/at": {{"body": "{0}"}}, "/past": {{"body": "{0}b"}},
          "/zipped-at": {{"body": "{0}", "gzip": true}}, "/zipped-past": {{"body": "{0}b", "gzip": true}}}})",
      at));
  DocumentClient client({.document_bytes = 100});
  for (const char* path : {"/at", "/zipped-at"}) {
    Document doc;
    ASSERT_FALSE(client.Get(server_->Url(path), doc)) << path;
    EXPECT_EQ(doc.body, at) << path;
    EXPECT_FALSE(doc.read_error) << path << ": " << doc.read_error.text();
  }
  for (const char* path : {"/past", "/zipped-past"}) {
    Document doc;
    ASSERT_FALSE(client.Get(server_->Url(path), doc)) << path;
    EXPECT_LE(doc.body.size(), 100u) << path;
    EXPECT_EQ(doc.read_error.text(), "document larger than 100 bytes") << path;
  }
  EXPECT_EQ(DocumentClient::Limits().document_bytes, uint64_t{1} << 30);
}

TEST_F(HttpTest, ConnectionIsReused) {
  server_->SetRoutes(R"({"/a": {"body": "1"}, "/b": {"body": "2"}})");
  Error err;
  Get(server_->Url("/a"), err);
  Get(server_->Url("/b"), err);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].peer, requests[1].peer);
}

TEST_F(HttpTest, ProxyIsChosenForEveryHop) {
  // Loopback goes direct, the build's server name only through the proxy.
  UseProxy();
  server_->SetRoutes(fmt::format(
      R"({{"/start": {{"status": 302, "headers": {{"Location": "https://{}/end"}}}},
          "/end": {{"body": "via proxy"}}}})",
      TestServer::BuildHost()));
  Error err;
  EXPECT_EQ(Get(server_->Url("/start"), err), "via proxy");
  EXPECT_FALSE(err) << err.text();
}

TEST_F(HttpTest, NoProxyListingTheServerGoesDirect) {
  UseProxy();
  setenv("NO_PROXY", TestServer::BuildHost().c_str(), 1);
  Error err;
  const std::string url = fmt::format("https://{}/x", TestServer::BuildHost());
  Get(url, err);
  // Direct, the name does not resolve here.
  EXPECT_EQ(err.text().rfind(fmt::format("Get \"{}\": Could not resolve host", url), 0), 0u)
      << err.text();
}

TEST_F(HttpTest, CertificateMustBeTrustedAndMatchTheName) {
  server_->SetRoutes(R"({"/x": {"body": "x"}})");
  Error err;
  unsetenv("SSL_CERT_FILE");  // the system's roots do not know the test CA
  Get(server_->Url("/x"), err);
  EXPECT_EQ(
      err.text().rfind(fmt::format("Get \"{}\": SSL certificate problem", server_->Url("/x")), 0),
      0u)
      << err.text();

  setenv("SSL_CERT_FILE", server_->CaFile().c_str(), 1);
  UseProxy();  // tunnels any name to the server, whose certificate lacks this one
  Get("https://other.korval.invalid/x", err);
  EXPECT_EQ(err.text().rfind("Get \"https://other.korval.invalid/x\": SSL: no alternative", 0), 0u)
      << err.text();
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(HttpTest, TlsHandshakeTimeLimit) {
  // A listening socket that nobody accepts: TCP connects, TLS never starts.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = fmt::format("https://127.0.0.1:{}/", ntohs(addr.sin_port));

  DocumentClient client({.connect = std::chrono::seconds(30), .tls = std::chrono::seconds(1)});
  Document doc;
  const Error err = client.Get(url, doc);
  close(fd);
  EXPECT_EQ(err.text(), fmt::format("Get \"{}\": TLS handshake timeout", url));
}

TEST(HttpProxyAuthTest, CredentialsReachTheProxyAndNeverShow) {
  TestServer server({.proxy_auth = "user:s3cret", .hosts = {}});
  for (const char* name : {"NO_PROXY", "no_proxy", "https_proxy"}) unsetenv(name);
  setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
  server.SetRoutes(R"({"/x": {"body": "through"}})");
  const std::string url = fmt::format("https://{}/x", TestServer::BuildHost());
  auto proxy_with = [&](const std::string& password) {
    return fmt::format("http://user:{}@127.0.0.1:{}", password, server.ProxyPort());
  };

  setenv("HTTPS_PROXY", proxy_with("s3cret").c_str(), 1);
  Document doc;
  Error err = FetchDocument(url, doc);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(doc.body, "through");

  setenv("HTTPS_PROXY", proxy_with("wr0ng").c_str(), 1);
  err = FetchDocument(url, doc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().find("wr0ng"), std::string::npos) << err.text();

  setenv("HTTPS_PROXY", "http://user:wr0ng@127.0.0.1\x7f", 1);
  err = FetchDocument(url, doc);
  EXPECT_EQ(
      err.text(),
      fmt::format("Get \"{}\": invalid proxy address \"http://user:xxxxx@127.0.0.1\\x7f\": "
                  "parse \"http://user:xxxxx@127.0.0.1\\x7f\": invalid control character in URL",
                  url));
  unsetenv("HTTPS_PROXY");
}

}  // namespace
}  // namespace korval::http
