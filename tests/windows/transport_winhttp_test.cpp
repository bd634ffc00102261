// The WinHTTP transport against the Python harness, under Wine or Windows. The harness
// runs on the host side (tests/windows/test_transport.py starts it and this program):
// an HTTPS server whose CA is in the machine's root store, a CONNECT proxy, a proxy that
// wants credentials, a server with a certificate of an unknown CA and a port that accepts
// connections but never answers. Routes go to the harness through its routes file.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "http/document_client.h"
#include "http/transport.h"

namespace korval::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string Port(const char* name) { return Env(name); }

// The harness's plain-HTTP proxy at the port in `name`, on this machine.
ProxyRoute LocalProxy(const char* name, ProxyScheme scheme = ProxyScheme::kHttp) {
  ProxyRoute route;
  route.scheme = scheme;
  route.host = "127.0.0.1";
  route.port = std::atoi(Port(name).c_str());
  return route;
}

// Wine's WinHTTP reports every failed TLS set-up alike (no certificate details) and does
// not offer proxy credentials for a CONNECT tunnel; real Windows does both.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The harness's folder, as a Windows path (Z:\...).
std::filesystem::path HarnessDir() { return std::filesystem::path(Env("KORVAL_HARNESS_DIR")); }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Env("KORVAL_HARNESS_DIR").empty()) GTEST_SKIP() << "run by test_transport.py";
  }

  // Replaces the harness's routes and waits until it has read them.
  void SetRoutes(const std::string& json) {
    const std::filesystem::path dir = HarnessDir();
    {
      std::ofstream out(dir / "routes.json.tmp", std::ios::binary | std::ios::trunc);
      out << json;
    }
    std::filesystem::rename(dir / "routes.json.tmp", dir / "routes.json");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  std::string Url(const std::string& path) const {
    return "https://localhost:" + Port("KORVAL_SERVER_PORT") + path;
  }

  HopRequest Get(const std::string& url) const {
    HopRequest request;
    request.method = "GET";
    request.url = url;
    request.headers.Add("User-Agent", "korval-test/1");
    return request;
  }

  Error Send(const HopRequest& request) { return transport_->Send(request, response_); }

  std::string Body(std::string* error = nullptr) {
    std::string body;
    char buffer[HopResponse::kMaxRead];
    for (;;) {
      const HopResponse::ReadResult got = response_->Read(buffer, sizeof buffer);
      if (got.kind == HopResponse::ReadKind::kData) {
        body.append(buffer, got.size);
        continue;
      }
      if (got.kind == HopResponse::ReadKind::kError && error != nullptr) {
        *error = got.error.text();
      }
      return body;
    }
  }

  std::unique_ptr<Transport> transport_ = NewTransport();
  std::unique_ptr<HopResponse> response_;
};

TEST_F(TransportTest, AnswerWithHeadersAndBody) {
  SetRoutes(R"({"/doc": {"body": "[\"neo\"]", "headers": {"X-Test": " spaced  "},
                         "last_modified": "Wed, 21 Oct 2015 07:28:00 GMT"}})");
  HopRequest request = Get(Url("/doc"));
  ASSERT_FALSE(Send(request));
  EXPECT_EQ(response_->status, 200);
  EXPECT_EQ(response_->version, HttpVersion::k1_1);
  EXPECT_EQ(response_->announced_length, 7);
  EXPECT_EQ(response_->headers.Find("x-test").value_or("?"), "spaced");
  EXPECT_EQ(response_->headers.Find("Last-Modified").value_or("?"),
            "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(Body(), "[\"neo\"]");
  EXPECT_TRUE(response_->ended_by_framing());
  const std::string log = ReadFile(HarnessDir() / "requests.jsonl");
  EXPECT_THAT(log, HasSubstr("\"user-agent\": \"korval-test/1\""));
}

// A document request carries no User-Agent of the program's own (the session has no
// agent string), and a length past 63 bits is refused as on every backend.
TEST_F(TransportTest, DocumentsWithoutAgentAndLengthsPastSixtyThreeBits) {
  SetRoutes(R"({"/bare": {"body": "[]"},
                "/huge": {"body": "[]", "headers": {"Content-Length": "100000000000000000000"},
                          "cut_after": 2}})");
  DocumentClient client;
  Document doc;
  ASSERT_FALSE(client.Get(Url("/bare"), doc));
  EXPECT_EQ(doc.body, "[]");
  std::string line;
  std::istringstream log(ReadFile(HarnessDir() / "requests.jsonl"));
  while (std::getline(log, line) && line.find("\"/bare\"") == std::string::npos) {
  }
  ASSERT_THAT(line, HasSubstr("\"/bare\""));
  EXPECT_THAT(line, ::testing::Not(HasSubstr("user-agent")));

  EXPECT_EQ(client.Get(Url("/huge"), doc).text(),
            "Get \"" + Url("/huge") + "\": Invalid Content-Length: value");
}

TEST_F(TransportTest, RedirectsAndContentCodingsArePassedUp) {
  SetRoutes(R"({"/old": {"status": 302, "headers": {"Location": "/new"}},
                "/z": {"body": "zipped text", "gzip": true}})");
  ASSERT_FALSE(Send(Get(Url("/old"))));
  EXPECT_EQ(response_->status, 302);
  EXPECT_EQ(response_->headers.Find("Location").value_or("?"), "/new");
  HopRequest request = Get(Url("/z"));
  request.headers.Add("Accept-Encoding", "gzip");
  ASSERT_FALSE(Send(request));
  EXPECT_EQ(response_->headers.Find("Content-Encoding").value_or("?"), "gzip");
  const std::string body = Body();
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(body.substr(0, 2), "\x1f\x8b");  // still compressed
}

TEST_F(TransportTest, RangeHeadAndHowABodyEnds) {
  SetRoutes(R"({"/f": {"body": "0123456789", "ranges": true},
                "/cut": {"body": "0123456789", "cut_after": 4},
                "/open": {"body": "until close", "no_length": true}})");
  HopRequest range = Get(Url("/f"));
  range.headers.Add("Range", "bytes=4-");
  ASSERT_FALSE(Send(range));
  EXPECT_EQ(response_->status, 206);
  EXPECT_EQ(response_->headers.Find("Content-Range").value_or("?"), "bytes 4-9/10");
  EXPECT_EQ(Body(), "456789");

  HopRequest head = Get(Url("/f"));
  head.method = "HEAD";
  ASSERT_FALSE(Send(head));
  EXPECT_EQ(response_->announced_length, 10);
  EXPECT_EQ(response_->headers.Find("Accept-Ranges").value_or("?"), "bytes");
  EXPECT_EQ(Body(), "");

  std::string error;
  ASSERT_FALSE(Send(Get(Url("/cut"))));
  EXPECT_EQ(Body(&error), "0123");
  EXPECT_EQ(error, "unexpected EOF");

  ASSERT_FALSE(Send(Get(Url("/open"))));
  error.clear();
  EXPECT_EQ(Body(&error), "until close");
  EXPECT_EQ(error, "");
  EXPECT_FALSE(response_->ended_by_framing());
}

// The harness sends these bodies as they are, chunked coding and all, then closes.
TEST_F(TransportTest, ChunkedInAnyLetterCase) {
  SetRoutes(R"({"/chunked": {"headers": {"Transfer-Encoding": "Chunked"}, "no_length": true,
                             "body": "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
                "/lower": {"headers": {"Transfer-Encoding": "chunked"}, "no_length": true,
                           "body": "3\r\nabc\r\n0\r\n\r\n"}})");
  ASSERT_FALSE(Send(Get(Url("/chunked"))));
  EXPECT_EQ(response_->headers.Find("Transfer-Encoding").value_or("?"), "Chunked");
  EXPECT_EQ(response_->announced_length, -1);
  std::string error;
  EXPECT_EQ(Body(&error), "hello world");
  EXPECT_EQ(error, "");
  EXPECT_TRUE(response_->ended_by_framing()) << "the last chunk told the end";

  ASSERT_FALSE(Send(Get(Url("/lower"))));
  EXPECT_EQ(Body(&error), "abc");
  EXPECT_EQ(error, "");
  EXPECT_TRUE(response_->ended_by_framing());
}

TEST_F(TransportTest, ThroughTheConnectProxy) {
  SetRoutes(R"({"/api/arch": {"body": "[]"}})");
  HopRequest request = Get("https://update.korval.invalid/api/arch");
  request.proxy = LocalProxy("KORVAL_PROXY_PORT");
  ASSERT_FALSE(Send(request));
  EXPECT_EQ(response_->status, 200);
  EXPECT_EQ(Body(), "[]");

  // A proxy that wants credentials: without them its 407 is a failure, never the answer.
  request.proxy = LocalProxy("KORVAL_AUTH_PROXY_PORT");
  Error err = Send(request);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr(UnderWine() ? "TLS handshake failed" : "407"));
  request.proxy->credentials = ProxyCredentials{"user", "p@ss word"};
  if (UnderWine()) {
    EXPECT_TRUE(Send(request)) << "Wine offers no credentials to a tunnelling proxy";
    return;
  }
  ASSERT_FALSE(Send(request)) << "credentials through the API";
  EXPECT_EQ(response_->status, 200);
  EXPECT_EQ(Body(), "[]");
}

TEST_F(TransportTest, ProxySchemesWinHttpCannotSpeakAreNamed) {
  // Named as the user wrote them: "socks5", never a library's own spelling of it.
  for (const auto& [scheme, name] :
       {std::pair{ProxyScheme::kHttps, "https"}, std::pair{ProxyScheme::kSocks5, "socks5"}}) {
    HopRequest request = Get(Url("/x"));
    request.proxy = LocalProxy("KORVAL_PROXY_PORT", scheme);
    const Error err = Send(request);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.text(), std::string("proxy ") + name +
                              "://127.0.0.1:" + Port("KORVAL_PROXY_PORT") +
                              ": the Windows HTTP API reaches proxies over plain HTTP only, "
                              "not over " +
                              name);
  }
}

TEST_F(TransportTest, FailuresHaveShortCauses) {
  struct Case {
    std::string url;
    std::string cause;
  };
  const Case cases[] = {
      {"https://localhost:" + Port("KORVAL_CLOSED_PORT") + "/", "connection refused"},
      {"https://no-such-host.invalid/", "no such host"},
      {"https://localhost:" + Port("KORVAL_UNTRUSTED_PORT") + "/",
       UnderWine() ? "TLS handshake failed" : "certificate signed by unknown authority"},
  };
  for (const Case& c : cases) {
    const Error err = Send(Get(c.url));
    ASSERT_TRUE(err) << c.url;
    EXPECT_EQ(err.text(), c.cause) << c.url;
  }
}

TEST_F(TransportTest, HandshakeLimit) {
  // Wine's blocking handshake ignores both WinHTTP's limits and the closing of the
  // request handle, which is how the watchdog ends it on Windows.
  if (UnderWine()) GTEST_SKIP() << "Wine cannot end a handshake that hangs";
  HopRequest request = Get("https://localhost:" + Port("KORVAL_SILENT_PORT") + "/");
  request.connect_limit = std::chrono::seconds(30);
  request.tls_limit = std::chrono::seconds(1);
  request.tcp_keepalive = true;  // not every system takes it; never a failure
  const auto start = std::chrono::steady_clock::now();
  const Error err = Send(request);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "TLS handshake timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace korval::http
