// URLs taken apart: the one splitter, the strict reading of proxy values and request
// URLs, and the path a file name is derived from.
#include "http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korval::http {
namespace {

using Opt = std::optional<std::string>;

TEST(SplitUrlTest, Table) {
  const struct Case {
    std::string reference;
    Opt scheme, authority;
    std::string path;
    Opt query;
  } cases[] = {
      {"HTTPS://User@Host:8443/a/b?x=1#frag", "https", "User@Host:8443", "/a/b", "x=1"},
      {"http://h", "http", "h", "", std::nullopt},
      {"http://h?q", "http", "h", "", "q"},
      {"http://h#f/x", "http", "h", "", std::nullopt},
      {"//h/p", std::nullopt, "h", "/p", std::nullopt},
      {"/p?", std::nullopt, std::nullopt, "/p", ""},
      {"a/b:c", std::nullopt, std::nullopt, "a/b:c", std::nullopt},  // "/" before ":"
      {"1a:b", std::nullopt, std::nullopt, "1a:b", std::nullopt},  // a scheme starts with a letter
      {"a b:c", std::nullopt, std::nullopt, "a b:c", std::nullopt},
      {"mailto:x@y", "mailto", std::nullopt, "x@y", std::nullopt},
      {"s+v.1-x:", "s+v.1-x", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    const UrlParts parts = SplitUrl(c.reference);
    EXPECT_EQ(parts.scheme, c.scheme) << c.reference;
    EXPECT_EQ(parts.authority, c.authority) << c.reference;
    EXPECT_EQ(parts.path, c.path) << c.reference;
    EXPECT_EQ(parts.query, c.query) << c.reference;
  }
}

TEST(ParseUrlTest, Table) {
  const struct Case {
    std::string text;
    std::string want;  // "scheme|user|password|host|port", or "error: TEXT"
  } cases[] = {
      {"http://p:3128", "http|-|-|p|3128"},
      {"SOCKS5://u%40x:p%3A@[::1]:1080/path", "socks5|u@x|p:|::1|1080"},
      {"https://u@h", "https|u|-|h|"},
      {"http://h:", "http|-|-|h|"},
      {"p.example:3128", "p.example|-|-||"},  // a scheme and an opaque part, no authority
      {"", "|-|-||"},
      {"http://h\x7f", "error: invalid control character in URL"},
      {":3128", "error: missing protocol scheme"},
      {"a:b/c:d", "a|-|-||"},
      {"ab/c:d", "|-|-||"},
      {"a.b:c", "a.b|-|-||"},
      {"1.2.3.4:80", "error: first path segment in URL cannot contain colon"},
      {"http://u s@h", "error: invalid userinfo"},
      {"http://u:%zz@h", "error: invalid userinfo"},
      // The user information is read before the host, as it stands before it.
      {"http://u s@[::1", "error: invalid userinfo"},
      {"http://[::1", "error: missing ']' in host"},
      {"http://[::1]x", "error: invalid port \"x\" after host"},
      {"http://[::1]:x", "error: invalid port \":x\" after host"},
      {"http://h:8x", "error: invalid port \":8x\" after host"},
      {"http://h^:80", "error: invalid character \"^\" in host name"},
  };
  for (const Case& c : cases) {
    Url url;
    const Error err = ParseUrl(c.text, url);
    const std::string got = err ? "error: " + err.text()
                                : url.scheme + "|" + url.user.value_or("-") + "|" +
                                      url.password.value_or("-") + "|" + url.host + "|" + url.port;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// An empty result means no path could be had: a bad escape, or no scheme and authority. A URL with
// a host but no path gives "/" instead. "%2F" decodes to a real separator, so the last segment of
// "/a%2Fb" is "b".
TEST(UrlPathTest, Table) {
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://h/files/a%20b.rbf?x=1#y", "/files/a b.rbf"},
      {"https://h", "/"},
      {"https://h?q=/x", "/"},
      {"https://h/a%2Fb", "/a/b"},
      {"https://h/bad%zz", ""},
      {"/relative/path", ""},
      {"mailto:x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlPath(c.url), c.want) << c.url;
}

// ParseUrl hands out "::1" without brackets; UrlHost puts them back on an IPv6 address, whose
// colons would otherwise run into a ":port" placed after it.
TEST(UrlHostTest, AddressesInBrackets) {
  EXPECT_EQ(UrlHost("proxy.example"), "proxy.example");
  EXPECT_EQ(UrlHost("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(UrlHost("2001:db8::1"), "[2001:db8::1]");
}

}  // namespace
}  // namespace korval::http
