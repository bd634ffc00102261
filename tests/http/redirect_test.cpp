// The protocol rules above the transport, over scripted answers: the redirect chain and
// the Location resolution.
#include "http/redirect.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/fake_transport.h"

namespace korval::http {
namespace {

using korval::testing::FakeAnswer;
using korval::testing::FakeTransport;
using Strings = std::vector<std::string>;

using korval::testing::Answer;

FakeAnswer Redirect(int status, std::string location) {
  FakeAnswer answer = Answer(status, "moved");
  answer.headers = {{"Location", std::move(location)}};
  return answer;
}

FakeAnswer WithLength(FakeAnswer answer, std::string length) {
  answer.headers.emplace_back("Content-Length", std::move(length));
  return answer;
}

FakeAnswer Failing(std::string cause) {
  FakeAnswer answer;
  answer.send_error = std::move(cause);
  return answer;
}

Error Follow(FakeTransport& transport, const std::string& url, ChainAnswer& answer,
             const std::string& method = "GET", bool https_only = false, ProxyConfig proxies = {}) {
  ChainRequest request;
  request.method = method;
  request.url = url;
  request.https_only = https_only;
  request.headers.Add("User-Agent", "test/1");
  return FollowRedirects(transport, request, answer, proxies);
}

TEST(RedirectChainTest, WhatEachAnswerLeadsTo) {
  const std::string a = "https://h/a";
  const struct Case {
    const char* what;
    FakeAnswer answer;
    Strings hops;       // after the first
    std::string error;  // "" when the chain ends at an answer
    int final_status;
  } cases[] = {
      {"301 follows", Redirect(301, "/b"), {"GET https://h/b"}, "", 200},
      {"302 follows", Redirect(302, "/b"), {"GET https://h/b"}, "", 200},
      {"303 follows", Redirect(303, "/b"), {"GET https://h/b"}, "", 200},
      {"307 follows", Redirect(307, "/b"), {"GET https://h/b"}, "", 200},
      {"308 follows", Redirect(308, "/b"), {"GET https://h/b"}, "", 200},
      {"300 is an answer", Redirect(300, "/b"), {}, "", 300},
      {"304 is an answer", Redirect(304, "/b"), {}, "", 304},
      {"305 is an answer", Redirect(305, "/b"), {}, "", 305},
      {"302 without Location", Answer(302), {}, "302 response missing Location header", 0},
      {"301 with an empty Location",
       Redirect(301, ""),
       {},
       "301 response missing Location header",
       0},
      {"303 with a blank Location",
       Redirect(303, "  "),
       {},
       "303 response missing Location header",
       0},
      {"307 without Location is the answer", Answer(307), {}, "", 307},
      {"308 with an empty Location is the answer", Redirect(308, ""), {}, "", 308},
      {"unusable Location",
       Redirect(302, "http://[::1"),
       {},
       "failed to parse Location header \"http://[::1\"",
       0},
      {"Location with a control byte",
       Redirect(302, "/x\x01y"),
       {},
       "failed to parse Location header \"/x\\x01y\"",
       0},
      // A length past what 63 bits hold is no length, as a malformed one is not.
      {"the largest length", WithLength(Answer(200), "9223372036854775807"), {}, "", 200},
      {"a length past 63 bits",
       WithLength(Answer(200), "9223372036854775808"),
       {},
       "Invalid Content-Length: value",
       0},
      {"a redirect with a length past 63 bits",
       WithLength(Redirect(302, "/b"), "100000000000000000000"),
       {},
       "Invalid Content-Length: value",
       0},
      {"a malformed length",
       WithLength(Answer(200), "1e3"),
       {},
       "Invalid Content-Length: value",
       0},
  };
  for (const Case& c : cases) {
    FakeTransport transport;
    transport.script[a] = c.answer;
    transport.script["https://h/b"] = Answer(200, "b");
    ChainAnswer answer;
    const Error err = Follow(transport, a, answer);
    Strings want = {"GET " + a};
    want.insert(want.end(), c.hops.begin(), c.hops.end());
    EXPECT_EQ(transport.Hops(), want) << c.what;
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.what << ": " << err.text();
      EXPECT_EQ(answer.response->status, c.final_status) << c.what;
      EXPECT_EQ(answer.url, want.back().substr(4)) << c.what;
      EXPECT_EQ(answer.requests, static_cast<int>(want.size())) << c.what;
    } else {
      EXPECT_EQ(err.text(), fmt::format("Get \"{}\": {}", a, c.error)) << c.what;
    }
  }
}

TEST(RedirectChainTest, AtMostTenRequests) {
  FakeTransport transport;
  for (int i = 1; i <= 11; ++i)
    transport.script[fmt::format("http://h/{}", i)] = Redirect(302, fmt::format("/{}", i + 1));
  transport.script["http://h/10"] = Redirect(302, "/end");
  transport.script["http://h/end"] = Answer(200, "end");
  ChainAnswer answer;
  ASSERT_FALSE(Follow(transport, "http://h/2", answer));  // 9 redirects and the answer
  EXPECT_EQ(answer.requests, 10);

  transport.sent.clear();
  transport.script["http://h/10"] = Redirect(307, "/11");
  const Error err = Follow(transport, "http://h/1", answer, "HEAD");
  EXPECT_EQ(err.text(), "Head \"http://h/11\": stopped after 10 redirects");
  EXPECT_EQ(transport.sent.size(), 10u);
  for (const auto& hop : transport.sent) EXPECT_EQ(hop.method, "HEAD");  // HEAD stays HEAD
}

TEST(RedirectChainTest, RefererProxyAndHttpsOnlyPerHop) {
  FakeTransport transport;
  transport.script["https://a.example/1"] = Redirect(302, "https://b.example/2");
  transport.script["https://b.example/2"] = Redirect(301, "http://c.example/3");
  transport.script["http://c.example/3"] = Redirect(308, "/4");
  transport.script["http://c.example/4"] = Answer(200, "x");
  ChainAnswer answer;
  const ProxyConfig proxies{"http://user:pw@proxy:3128", "", "b.example"};
  ASSERT_FALSE(Follow(transport, "https://a.example/1", answer, "GET", false, proxies));
  ASSERT_EQ(transport.sent.size(), 4u);
  EXPECT_EQ(transport.sent[0].headers.Find("Referer"), std::nullopt);
  EXPECT_EQ(transport.sent[1].headers.Find("Referer"), "https://a.example/1");
  EXPECT_EQ(transport.sent[2].headers.Find("Referer"), std::nullopt);  // https -> http
  EXPECT_EQ(transport.sent[3].headers.Find("Referer"), "http://c.example/3");
  for (const auto& hop : transport.sent) EXPECT_EQ(hop.headers.Find("user-agent"), "test/1");
  ASSERT_TRUE(transport.sent[0].proxy);
  EXPECT_EQ(ProxyRouteText(*transport.sent[0].proxy), "http://proxy:3128");
  ASSERT_TRUE(transport.sent[0].proxy->credentials);
  EXPECT_EQ(transport.sent[0].proxy->credentials->user, "user");
  EXPECT_EQ(transport.sent[0].proxy->credentials->password, "pw");
  EXPECT_FALSE(transport.sent[1].proxy);  // NO_PROXY
  EXPECT_FALSE(transport.sent[2].proxy);  // no HTTP_PROXY

  transport.sent.clear();
  EXPECT_EQ(Follow(transport, "https://a.example/1", answer, "GET", true).text(),
            "Get \"http://c.example/3\": refusing a URL that is not HTTPS");
  EXPECT_EQ(transport.sent.size(), 2u);

  transport.sent.clear();
  EXPECT_EQ(Follow(transport, "https://a.example/1", answer, "GET", false,
                   ProxyConfig{"http://p\x7f", "", ""})
                .text(),
            "Get \"https://a.example/1\": invalid proxy address \"http://p\\x7f\": "
            "parse \"http://p\\x7f\": invalid control character in URL");
  EXPECT_TRUE(transport.sent.empty());
}

TEST(RedirectChainTest, SendFailureNamesTheHop) {
  FakeTransport transport;
  transport.script["https://h/a"] = Redirect(302, "https://g/b");
  transport.script["https://g/b"] = Failing("connection refused");
  ChainAnswer answer;
  EXPECT_EQ(Follow(transport, "https://h/a", answer).text(),
            "Get \"https://g/b\": connection refused");
}

TEST(ResolveLocationTest, Table) {
  const std::string base = "http://a/b/c/d;p?q";
  const struct {
    std::string location;
    std::optional<std::string> want;
  } cases[] = {
      // RFC 3986, 5.4.1 and 5.4.2 (fragments dropped).
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {";x", "http://a/b/c/;x"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"HTTPS://Other:8443/x", "https://Other:8443/x"},
      {"/a b", "http://a/a%20b"},
      {"/caf\xC3\xA9", "http://a/caf%C3%A9"},
      {"/%41", "http://a/%41"},
      {"  /trimmed ", "http://a/trimmed"},
      {"http://h:99999/", std::nullopt},
      {"http://h:65535/", "http://h:65535/"},
      {"http://h:65536/", std::nullopt},
      {"http://h:08080/", "http://h:08080/"},
      {"http://h:008080/", std::nullopt},  // six digits, whatever they come to
      {"http://h:/", "http://h:/"},
      {"http://h:+80/", std::nullopt},
      {"http://h:-80/", std::nullopt},
      {"http://[::1]:443/", "http://[::1]:443/"},
      {"http://h:x/", std::nullopt},
      {"//", std::nullopt},
      // Shapes the URL reader refuses, which would choose no proxy for the next hop.
      {"https://u[x@mirror.example/f", std::nullopt},
      {"https://u:%zz@mirror.example/f", std::nullopt},
      {"https://a]b/", std::nullopt},
      {"https://a:b:443/", std::nullopt},
      {"mailto:someone", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveLocation(base, c.location), c.want) << c.location;
}

// Members are compared as written: an empty one or another spelling of the number
// differs.
TEST(SingleContentLengthTest, EveryMemberOfEveryFieldTheSame) {
  const struct {
    std::vector<std::pair<std::string, std::string>> fields;
    bool single;
  } cases[] = {
      {{}, true},
      {{{"Content-Length", "42"}}, true},
      {{{"Content-Length", "42, 42"}, {"content-length", " 42 "}}, true},
      {{{"Content-Length", "x,x"}}, true},
      {{{"Content-Length", "42"}, {"Content-Type", "43"}}, true},
      {{{"Content-Length", "42, 43"}}, false},
      {{{"Content-Length", "42"}, {"CONTENT-LENGTH", "43"}}, false},
      {{{"Content-Length", "42,"}}, false},
      {{{"Content-Length", ""}, {"Content-Length", "42"}}, false},
      {{{"Content-Length", "042"}, {"Content-Length", "42"}}, false},
  };
  for (const auto& c : cases) {
    HeaderFields headers;
    std::string shown;
    for (const auto& [name, value] : c.fields) {
      headers.Add(name, value);
      shown += fmt::format("{}: {}; ", name, value);
    }
    EXPECT_EQ(SingleContentLength(headers), c.single) << shown;
  }
}

}  // namespace
}  // namespace korval::http
