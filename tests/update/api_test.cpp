// The server API: how its documents decode and how it fails, over scripted answers; and a
// few requests as the program makes them, over real TLS through the harness's proxy.
#include "update/api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/test_server.h"
#include "http/fake_transport.h"

namespace korval::update {
namespace {

using korval::testing::Answer;
using korval::testing::FakeAnswer;
using korval::testing::FakeTransport;
using korval::testing::TestServer;

void UnsetProxies() {
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
}

// A document client over a scripted transport that the test keeps looking at.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    auto transport = std::make_unique<FakeTransport>();
    transport_ = transport.get();
    client_ = std::make_unique<http::DocumentClient>(std::move(transport));
  }
  void SetUp() override { UnsetProxies(); }

  void Serve(std::string_view path, FakeAnswer answer) {
    transport_->script[EndpointUrl(path)] = std::move(answer);
  }

  FakeTransport* transport_;
  std::unique_ptr<http::DocumentClient> client_;
};

// A body that breaks off after `sent` with the transport's own words.
FakeAnswer CutAnswer(std::string sent) {
  FakeAnswer answer = Answer(200, std::move(sent));
  answer.read_error = "unexpected EOF";
  return answer;
}

TEST_F(ApiTest, ArchListDocuments) {
  FakeAnswer byte_by_byte = Answer(200, R"(["a", "b"])");
  byte_by_byte.piece = 1;
  const struct Case {
    const char* what;
    FakeAnswer answer;
    std::vector<std::string> want;
    std::string want_error;
  } cases[] = {
      {"any status", Answer(500, R"(["a", "b"])"), {"a", "b"}, ""},
      {"text after the value", Answer(200, R"(["a"] trailing text)"), {"a"}, ""},
      {"null", Answer(200, "null"), {}, ""},
      {"empty list", Answer(200, "[]"), {}, ""},
      {"empty body", Answer(200, ""), {}, "EOF"},
      {"one byte at a time", byte_by_byte, {"a", "b"}, ""},
      // The body breaks off: before the value is complete, and after it.
      {"cut inside the value", CutAnswer(R"(["a")"), {}, "unexpected EOF"},
      {"cut before the value", CutAnswer(""), {}, "unexpected EOF"},
      {"cut after the value", CutAnswer(R"(["a"] )"), {"a"}, ""},
  };
  for (const Case& c : cases) {
    Serve("/api/arch", c.answer);
    std::vector<std::string> list = {"stale"};
    const Error err = GetArchList(list, *client_);
    EXPECT_EQ(err.text(), c.want_error) << c.what;
    EXPECT_EQ(list, c.want) << c.what;
  }
}

TEST_F(ApiTest, ArchListTransportFailure) {
  FakeAnswer refused;
  refused.send_error = "connection refused";
  Serve("/api/arch", refused);
  std::vector<std::string> list = {"stale"};
  const Error err = GetArchList(list, *client_);
  EXPECT_EQ(err.text(), fmt::format("Get \"{}\": connection refused", EndpointUrl("/api/arch")));
  EXPECT_TRUE(list.empty());
}

TEST_F(ApiTest, IsArchIsExactAndFalseOnEveryFailure) {
  Serve("/api/arch", Answer(200, R"(["a", 5, "neo"])"));
  EXPECT_TRUE(IsArch("neo", *client_));  // a mismatch elsewhere does not stop the others
  EXPECT_FALSE(IsArch("NEO", *client_));
  EXPECT_FALSE(IsArch("neo ", *client_));
  EXPECT_TRUE(IsArch("", *client_));  // the mismatched element stays in the list as an empty text
  for (const char* body : {R"(["neo")", R"({"neo": 1})", "<html>neo</html>", ""}) {
    Serve("/api/arch", Answer(200, body));
    EXPECT_FALSE(IsArch("neo", *client_)) << body;
  }
  Serve("/api/arch", CutAnswer(R"(["neo")"));
  EXPECT_FALSE(IsArch("neo", *client_));
  FakeAnswer refused;
  refused.send_error = "connection refused";
  Serve("/api/arch", refused);
  EXPECT_FALSE(IsArch("neo", *client_));
  EXPECT_EQ(transport_->sent.size(), 10u);  // a fresh request for every call
}

TEST_F(ApiTest, CatalogDocuments) {
  Serve("/api/files/catalog/neo",
        Answer(200,
               R"([{"ID": "i1", "Path": "cores", "NAME": "a.rbf", "ts": 7, "extra": 1}, null])"));
  Serve("/api/files/catalog/nul", Answer(200, "null"));
  Serve("/api/files/catalog/html", Answer(404, "<html>not here</html>"));
  Serve("/api/files/catalog/frac", Answer(200, R"([{"id": "x", "ts": 1.5}])"));
  file::Catalog catalog;
  ASSERT_FALSE(GetCatalog("neo", catalog, *client_));
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog[0], (file::File{"i1", "cores", "a.rbf", "", "", 7, {}, {}, ""}));
  EXPECT_EQ(catalog[1], file::File{});

  EXPECT_FALSE(GetCatalog("nul", catalog, *client_));
  EXPECT_TRUE(catalog.empty());

  EXPECT_EQ(GetCatalog("html", catalog, *client_).text(),
            "invalid character '<' looking for beginning of value");
  EXPECT_TRUE(catalog.empty());

  EXPECT_TRUE(GetCatalog("frac", catalog, *client_));
  EXPECT_EQ(catalog.size(), 1u);

  EXPECT_EQ(transport_->Hops(),
            (std::vector<std::string>{"GET " + EndpointUrl("/api/files/catalog/neo"),
                                      "GET " + EndpointUrl("/api/files/catalog/nul"),
                                      "GET " + EndpointUrl("/api/files/catalog/html"),
                                      "GET " + EndpointUrl("/api/files/catalog/frac")}));
}

TEST_F(ApiTest, VersionDocument) {
  Serve("/api/version/client", Answer(200, R"({"latest": "1.4.2", "notes": [1]})"));
  json::Map document;
  ASSERT_FALSE(GetVersionDocument(document, *client_));
  ASSERT_EQ(document.count("latest"), 1u);
  EXPECT_EQ(document.at("latest").ToText(), "1.4.2");
  EXPECT_EQ(document.size(), 2u);

  Serve("/api/version/client", Answer(200, "null"));
  EXPECT_FALSE(GetVersionDocument(document, *client_));
  EXPECT_TRUE(document.empty());

  Serve("/api/version/client", CutAnswer(R"({"latest": "1.)"));
  EXPECT_EQ(GetVersionDocument(document, *client_).text(), "unexpected EOF");
  EXPECT_TRUE(document.empty());
}

// A document past its bound, or a text in it past 4096 bytes, is an error with nothing
// decoded; a document that never ends is cut at the bound.
TEST_F(ApiTest, DocumentsAndTheirTextsAreBounded) {
  auto transport = std::make_unique<FakeTransport>();
  FakeTransport& script = *transport;
  http::DocumentClient client(std::move(transport), {.document_bytes = 10000});
  std::string entries = "[";
  for (int i = 0; i < 500; ++i) entries += fmt::format(R"({{"id":"{}","name":"f.bin"}},)", i);
  const std::string long_text(4097, 'x');
  script.script[EndpointUrl("/api/files/catalog/many")] = Answer(200, entries);
  script.script[EndpointUrl("/api/files/catalog/long")] =
      Answer(200, R"([{"id":"a","name":")" + long_text + R"("}])");
  script.script[EndpointUrl("/api/version/client")] =
      Answer(200, R"({"latest":")" + long_text + R"("})");
  file::Catalog catalog;
  EXPECT_EQ(GetCatalog("many", catalog, client).text(), "document larger than 10000 bytes");
  EXPECT_TRUE(catalog.empty());
  EXPECT_EQ(GetCatalog("long", catalog, client).text(), "string longer than 4096 bytes");
  EXPECT_TRUE(catalog.empty());
  json::Map document;
  EXPECT_EQ(GetVersionDocument(document, client).text(), "string longer than 4096 bytes");
  EXPECT_TRUE(document.empty());
}

TEST_F(ApiTest, RequestsNameTheClientAndOfferGzip) {
  Serve("/api/arch", Answer(200, "[]"));
  std::vector<std::string> list;
  ASSERT_FALSE(GetArchList(list, *client_));
  ASSERT_EQ(transport_->sent.size(), 1u);
  const http::HopRequest& sent = transport_->sent[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.headers.Find("Accept-Encoding"), "gzip");
  EXPECT_EQ(sent.headers.Find("User-Agent"), std::nullopt);  // only the library's own, if any
}

TEST(CheckErrTest, ReturnsTheErrorUnchanged) {
  ::testing::internal::CaptureStdout();
  const Error none = checkErr(Error());
  const Error some = checkErr(Error("boom"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FAIL (boom)\n");
  EXPECT_FALSE(none);
  EXPECT_EQ(some.text(), "boom");
}

// ---- over real TLS, with the process-wide client, at the build's server URL through
// the harness's proxy ----

class ApiOverTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<TestServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    UnsetProxies();
    unsetenv("SSL_CERT_DIR");
    setenv("SSL_CERT_FILE", server_->CaFile().c_str(), 1);
    setenv("HTTPS_PROXY", server_->ProxyUrl().c_str(), 1);
    server_->SetRoutes("{}");
    server_->ClearRequests();
  }
  void TearDown() override { unsetenv("HTTPS_PROXY"); }

  static std::unique_ptr<TestServer> server_;
};

std::unique_ptr<TestServer> ApiOverTlsTest::server_;

TEST_F(ApiOverTlsTest, CatalogThroughTheProxyGzipped) {
  server_->SetRoutes(R"({"/api/files/catalog/neo": {"gzip": true, "body":
      "[{\"ID\": \"i1\", \"Path\": \"cores\", \"NAME\": \"a.rbf\", \"ts\": 7}]"}})");
  file::Catalog catalog;
  ASSERT_FALSE(GetCatalog("neo", catalog));
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0], (file::File{"i1", "cores", "a.rbf", "", "", 7, {}, {}, ""}));
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("accept-encoding"), "gzip");
}

TEST_F(ApiOverTlsTest, ArchListWhenTheConnectionBreaksOff) {
  server_->SetRoutes(R"({"/api/arch": {"body": "[\"a\", \"b\"]", "cut_after": 4}})");
  std::vector<std::string> list = {"stale"};
  EXPECT_EQ(GetArchList(list).text(), "unexpected EOF");
  EXPECT_TRUE(list.empty());
}

TEST_F(ApiOverTlsTest, ArchListTransportFailure) {
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);  // nothing listens there
  std::vector<std::string> list = {"stale"};
  const Error err = GetArchList(list);
  EXPECT_EQ(err.text().rfind(fmt::format("Get \"{}\": ", EndpointUrl("/api/arch")), 0), 0u)
      << err.text();
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace korval::update
