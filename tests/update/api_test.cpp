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
#include "signature/signature_file.h"
#include "update/signed_documents.h"

namespace korval::update {
namespace {

using korval::testing::Answer;
using korval::testing::FakeAnswer;
using korval::testing::FakeTransport;
using korval::testing::kDay;
using korval::testing::KeyedCheck;
using korval::testing::kTestNow;
using korval::testing::SignatureFor;
using korval::testing::Signing;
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
    // Taken before the move, which hands ownership to the client and leaves `transport` null. The
    // pointer is for looking at requests and setting answers, and is good only while client_
    // lives.
    transport_ = transport.get();
    client_ = std::make_unique<http::DocumentClient>(std::move(transport));
  }
  void SetUp() override { UnsetProxies(); }

  void Serve(std::string_view path, FakeAnswer answer) {
    // Answers are keyed by full URL, so serving a path again replaces its earlier answer. Several
    // tests go through a series of answers this way.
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
  // Hands out one byte per read, so nothing may count on a whole value arriving at once.
  byte_by_byte.piece = 1;
  // Decoding ends with the first complete JSON value, so neither text nor a broken connection
  // after it is an error, and the HTTP status plays no part. An empty body that ends normally
  // gives "EOF", while one that breaks off gives the transport's own error.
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
    // The old element shows that the call empties the list first, even when it then fails.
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
  // A failure to send is wrapped with the method and the URL, whereas a failure while reading the
  // body comes through bare.
  EXPECT_EQ(err.text(), fmt::format("Get \"{}\": connection refused", EndpointUrl("/api/arch")));
  EXPECT_TRUE(list.empty());
}

TEST_F(ApiTest, IsArchIsExactAndFalseOnEveryFailure) {
  Serve("/api/arch", Answer(200, R"(["a", 5, "neo"])"));
  EXPECT_TRUE(IsArch("neo", *client_));  // a mismatch elsewhere does not stop the others
  EXPECT_FALSE(IsArch("NEO", *client_));
  EXPECT_FALSE(IsArch("neo ", *client_));
  EXPECT_TRUE(IsArch("", *client_));  // the mismatched element stays in the list as an empty text
  // The first body does hold "neo", but its list is never closed, and a list that fails to decode
  // counts as no match.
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
  // Four calls on the first list, four in the loop, one on the cut body and one refused make ten:
  // no answer is reused.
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
  // "notes" is kept although it is a list and not a text, so the document may carry more than the
  // version.
  EXPECT_EQ(document.size(), 2u);

  Serve("/api/version/client", Answer(200, "null"));
  EXPECT_FALSE(GetVersionDocument(document, *client_));
  EXPECT_TRUE(document.empty());

  // The text breaks off inside the version, and the map has to stay empty so that "1." cannot pass
  // for a version.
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
  // Prints nothing for an empty error: the captured output has the one line for "boom" and no
  // more.
  const Error none = checkErr(Error());
  const Error some = checkErr(Error("boom"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FAIL (boom)\n");
  EXPECT_FALSE(none);
  EXPECT_EQ(some.text(), "boom");
}

// ---- a keyed program: each document is used only when its signature passes ----

const std::string kCatalogPath = "/api/files/catalog/neo";
const std::string kCatalog = R"([{"id": "i1", "path": "cores", "name": "a.rbf", "ts": 7}])";

// The catalog with its signature: how the program fetches it, what it makes of it.
TEST_F(ApiTest, SignedCatalog) {
  const Signing as_signed{.path = kCatalogPath};
  const auto signing = [&](auto change) {
    Signing how = as_signed;
    change(how);
    return how;
  };
  std::string changed = kCatalog;
  changed[changed.find("a.rbf")] = 'b';
  const std::string trailing = kCatalog + "\n  ";
  const std::string malformed = std::string(signature::kFirstLine) + "path /api/arch\n";
  signature::SignatureFile unused;
  const std::string malformed_why = signature::ParseSignatureFile(malformed, unused).text();
  const std::string signed_text = SignatureFor(kCatalog, as_signed);
  const std::string why = "the catalog's signature ";
  const struct Case {
    const char* what;
    FakeAnswer sig;
    FakeAnswer catalog;
    std::string want_error;  // "": the catalog is used
  } cases[] = {
      {"verified", Answer(200, signed_text), Answer(200, kCatalog), ""},
      {"by the second key: one being rotated in",
       Answer(200, SignatureFor(kCatalog, signing([](Signing& s) { s.key = "second"; }))),
       Answer(200, kCatalog), ""},
      {"no signature", Answer(404, "not found"), Answer(200, kCatalog),
       "the server sent no signature for the catalog"},
      {"an empty signature", Answer(200, ""), Answer(200, kCatalog),
       "the server sent no signature for the catalog"},
      {"malformed", Answer(200, malformed), Answer(200, kCatalog),
       why + "is malformed: " + malformed_why},
      {"longer than a signature file",
       Answer(200, signed_text + std::string(signature::kMaxSignatureFileBytes, '\n')),
       Answer(200, kCatalog), why + "is malformed: longer than 4096 bytes"},
      {"by a key the program does not have",
       Answer(200, SignatureFor(kCatalog, signing([](Signing& s) { s.key = "other"; }))),
       Answer(200, kCatalog), why + "does not verify with this program's keys"},
      {"one byte of the catalog changed", Answer(200, signed_text), Answer(200, changed),
       why + "does not verify with this program's keys"},
      // Whatever follows the value is part of what was signed.
      {"signed with the text after the value", Answer(200, SignatureFor(trailing, as_signed)),
       Answer(200, trailing), ""},
      {"text after the value not signed", Answer(200, signed_text), Answer(200, trailing),
       why + "does not verify with this program's keys"},
      {"another architecture's catalog",
       Answer(200, SignatureFor(kCatalog,
                                signing([](Signing& s) { s.path = "/api/files/catalog/other"; }))),
       Answer(200, kCatalog), why + "is for another document, \"/api/files/catalog/other\""},
      {"the version document's signature",
       Answer(200,
              SignatureFor(kCatalog, signing([](Signing& s) { s.path = "/api/version/client"; }))),
       Answer(200, kCatalog), why + "is for another document, \"/api/version/client\""},
      {"expired a second ago", Answer(200, SignatureFor(kCatalog, signing([](Signing& s) {
                                                          s.expires_at = kTestNow - 1;
                                                        }))),
       Answer(200, kCatalog), why + "expired on " + signature::DateText(kTestNow - 1)},
      {"expires now",
       Answer(200, SignatureFor(kCatalog, signing([](Signing& s) { s.expires_at = kTestNow; }))),
       Answer(200, kCatalog), ""},
      // A computer's clock is often hours off, seldom a day.
      {"signed a day ahead of the clock",
       Answer(200,
              SignatureFor(kCatalog, signing([](Signing& s) { s.signed_at = kTestNow + kDay; }))),
       Answer(200, kCatalog), ""},
      {"signed more than a day ahead", Answer(200, SignatureFor(kCatalog, signing([](Signing& s) {
                                                                  s.signed_at = kTestNow + kDay + 1;
                                                                }))),
       Answer(200, kCatalog),
       why + "was made on " + signature::DateText(kTestNow + kDay + 1) +
           ", later than this computer's clock"},
      // The checks in their order: the key, then the path, then the dates.
      {"another key and another path", Answer(200, SignatureFor(kCatalog, signing([](Signing& s) {
                                                                  s.key = "other";
                                                                  s.path = "/api/arch";
                                                                }))),
       Answer(200, kCatalog), why + "does not verify with this program's keys"},
      {"another path, expired", Answer(200, SignatureFor(kCatalog, signing([](Signing& s) {
                                                           s.path = "/api/arch";
                                                           s.expires_at = kTestNow - kDay;
                                                         }))),
       Answer(200, kCatalog), why + "is for another document, \"/api/arch\""},
      // A body that breaks off says so, before and after the value: it held less than
      // was signed.
      {"cut inside the value", Answer(200, signed_text), CutAnswer(kCatalog.substr(0, 10)),
       "unexpected EOF"},
      {"cut after the value", Answer(200, signed_text), CutAnswer(kCatalog), "unexpected EOF"},
      {"signature cut off", CutAnswer(signed_text.substr(0, 30)), Answer(200, kCatalog),
       "unexpected EOF"},
      // The signature's error wins over the decoder's.
      {"not a catalog, unsigned", Answer(404, "not found"), Answer(200, "<html>"),
       "the server sent no signature for the catalog"},
      {"not a catalog, signed", Answer(200, SignatureFor("<html>", as_signed)),
       Answer(200, "<html>"), "invalid character '<' looking for beginning of value"},
  };
  const update::SignatureCheck check = KeyedCheck();
  for (const Case& c : cases) {
    Serve(kCatalogPath + ".sig", c.sig);
    Serve(kCatalogPath, c.catalog);
    transport_->sent.clear();
    file::Catalog catalog;
    EXPECT_EQ(GetCatalog("neo", catalog, check, *client_).text(), c.want_error) << c.what;
    // A catalog that fails is not used at all.
    EXPECT_EQ(catalog.size(), c.want_error.empty() ? 1u : 0u) << c.what;
    ASSERT_GE(transport_->sent.size(), 1u);
    EXPECT_EQ(transport_->Hops()[0], "GET " + EndpointUrl(kCatalogPath + ".sig")) << c.what;
  }
}

// The signature is read no further than its longest form, and the document within the
// client's bound even past what the decoder needs.
TEST_F(ApiTest, SignedDocumentsAreBounded) {
  auto transport = std::make_unique<FakeTransport>();
  FakeTransport& script = *transport;
  http::DocumentClient client(std::move(transport), {.document_bytes = 1000});
  const std::string padded = R"(["neo"])" + std::string(2000, ' ');
  script.script[EndpointUrl("/api/arch")] = Answer(200, padded);
  script.script[EndpointUrl("/api/arch.sig")] =
      Answer(200, SignatureFor(padded, {.path = "/api/arch"}));
  std::vector<std::string> list;
  EXPECT_EQ(GetArchList(list, KeyedCheck(), client).text(), "document larger than 1000 bytes");
  EXPECT_TRUE(list.empty());
}

// Each document is named in its texts and checked against its own path; in a program
// without keys none asks for a signature.
TEST_F(ApiTest, EachDocumentSigned) {
  const std::string list_text = R"(["neo"])";
  const std::string version_text = R"({"latest": "v1"})";
  const update::SignatureCheck check = KeyedCheck();
  std::vector<std::string> list;
  json::Map document;

  Serve("/api/arch", Answer(200, list_text));
  Serve("/api/version/client", Answer(200, version_text));
  EXPECT_EQ(GetArchList(list, check, *client_).text(),
            "the server sent no signature for the architecture list");
  EXPECT_FALSE(IsArch("neo", check, *client_));
  EXPECT_EQ(GetVersionDocument(document, check, *client_).text(),
            "the server sent no signature for the version document");
  EXPECT_TRUE(document.empty());

  // Each one's signature offered for the other.
  Serve("/api/arch.sig", Answer(200, SignatureFor(list_text, {.path = "/api/version/client"})));
  Serve("/api/version/client.sig", Answer(200, SignatureFor(version_text, {.path = "/api/arch"})));
  EXPECT_EQ(GetArchList(list, check, *client_).text(),
            "the architecture list's signature is for another document, \"/api/version/client\"");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(GetVersionDocument(document, check, *client_).text(),
            "the version document's signature is for another document, \"/api/arch\"");

  Serve("/api/arch.sig", Answer(200, SignatureFor(list_text, {.path = "/api/arch"})));
  Serve("/api/version/client.sig",
        Answer(200, SignatureFor(version_text, {.path = "/api/version/client"})));
  EXPECT_FALSE(GetArchList(list, check, *client_));
  EXPECT_EQ(list, std::vector<std::string>{"neo"});
  EXPECT_TRUE(IsArch("neo", check, *client_));
  EXPECT_FALSE(GetVersionDocument(document, check, *client_));
  EXPECT_EQ(document.at("latest").ToText(), "v1");

  transport_->sent.clear();
  EXPECT_FALSE(GetArchList(list, update::SignatureCheck{}, *client_));
  EXPECT_FALSE(GetVersionDocument(document, update::SignatureCheck{}, *client_));
  EXPECT_EQ(transport_->Hops(),
            (std::vector<std::string>{"GET " + EndpointUrl("/api/arch"),
                                      "GET " + EndpointUrl("/api/version/client")}));
}

// The checks of a parsed signature alone, at the edges of the clock.
TEST(JudgeSignatureTest, DatesAgainstTheClock) {
  update::SignatureCheck check = KeyedCheck();
  const std::string text = SignatureFor("[]", {.path = "/api/arch", .expires_at = kTestNow + kDay});
  signature::SignatureFile file;
  ASSERT_FALSE(signature::ParseSignatureFile(text, file));
  signature::SignedMessage message(file);
  message.Update("[]", 2);
  digest::Sha256Digest digest{};
  ASSERT_FALSE(message.Finish(digest));
  const DocumentName name{"architecture list", "/api/arch"};
  const struct {
    int64_t now;
    std::string want;
  } cases[] = {
      {kTestNow - 2 * kDay, ""},  // signed a day after the clock: within its slack
      {kTestNow - 2 * kDay - 1, "the architecture list's signature was made on " +
                                    signature::DateText(kTestNow - kDay) +
                                    ", later than this computer's clock"},
      {kTestNow + kDay, ""},
      {kTestNow + kDay + 1,
       "the architecture list's signature expired on " + signature::DateText(kTestNow + kDay)},
  };
  for (const auto& c : cases) {
    check.now = c.now;
    EXPECT_EQ(JudgeSignature(name, file, digest, check).text(), c.want) << c.now;
  }
}

// ---- over real TLS, with the process-wide client, at the build's server URL through
// the harness's proxy ----

class ApiOverTlsTest : public ::testing::Test {
 protected:
  // One server runs for the whole suite. SetUp clears its routes and recorded requests, so each
  // test sees only its own.
  static void SetUpTestSuite() { server_ = std::make_unique<TestServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    UnsetProxies();
    unsetenv("SSL_CERT_DIR");
    // The harness signs with its own authority, so the client has to be pointed at that
    // certificate file for the TLS handshake to succeed.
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

// A text as a JSON string's contents, for the harness's routes.
std::string JsonEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

// What is signed is the document as published: its content coding undone.
TEST_F(ApiOverTlsTest, SignedCatalogGzipped) {
  const std::string catalog = R"([{"id": "i1", "path": "cores", "name": "a.rbf", "ts": 7}])";
  const std::string sig = SignatureFor(catalog, {.path = "/api/files/catalog/neo"});
  server_->SetRoutes(fmt::format(R"({{"/api/files/catalog/neo": {{"gzip": true, "body": "{}"}},
                                     "/api/files/catalog/neo.sig": {{"gzip": true, "body": "{}"}}}})",
                                 JsonEscaped(catalog), JsonEscaped(sig)));
  file::Catalog out;
  ASSERT_FALSE(GetCatalog("neo", out, KeyedCheck()));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "a.rbf");
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers.at("accept-encoding"), "gzip");
}

TEST_F(ApiOverTlsTest, ArchListWhenTheConnectionBreaksOff) {
  // The first four bytes are ["a" with the list still open. The finished first element must not
  // reach the caller.
  server_->SetRoutes(R"({"/api/arch": {"body": "[\"a\", \"b\"]", "cut_after": 4}})");
  std::vector<std::string> list = {"stale"};
  EXPECT_EQ(GetArchList(list).text(), "unexpected EOF");
  EXPECT_TRUE(list.empty());
}

TEST_F(ApiOverTlsTest, ArchListTransportFailure) {
  // Earlier tests of the suite used the same process-wide client with the harness's proxy, so the
  // variable has to be read anew for this request.
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);  // nothing listens there
  std::vector<std::string> list = {"stale"};
  const Error err = GetArchList(list);
  // Only the start of the text is compared, because the reason after it comes from the network
  // layer and may vary.
  EXPECT_EQ(err.text().rfind(fmt::format("Get \"{}\": ", EndpointUrl("/api/arch")), 0), 0u)
      << err.text();
  EXPECT_TRUE(list.empty());
  // Shows that the client did not fall back to the proxy used before.
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace korval::update
