#include "http/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace korval::http {
namespace {

TEST(ProxyConfigTest, UpperCaseWinsWhenNonEmpty) {
  struct Case {
    std::map<std::string, std::string> env;
    ProxyConfig want;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "A"}, {"https_proxy", "a"}}, {"A", "", ""}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "a"}}, {"a", "", ""}},
      {{{"https_proxy", "a"}}, {"a", "", ""}},
      {{{"HTTP_PROXY", "H"}, {"http_proxy", "h"}}, {"", "H", ""}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "h"}}, {"", "h", ""}},
      {{{"NO_PROXY", "N"}, {"no_proxy", "n"}}, {"", "", "N"}},
      {{{"NO_PROXY", ""}, {"no_proxy", "n"}}, {"", "", "n"}},
      {{{"ALL_PROXY", "x"}, {"all_proxy", "x"}}, {"", "", ""}},
  };
  for (const Case& c : cases) {
    const ProxyConfig got = ProxyConfig::FromEnvironment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.https_proxy, c.want.https_proxy);
    EXPECT_EQ(got.http_proxy, c.want.http_proxy);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
  }
}

struct ChoiceCase {
  ProxyConfig config;
  std::string url;
  std::string want;  // the route as a message names it, "" for direct, or "error: TEXT"
};

std::ostream& operator<<(std::ostream& os, const ChoiceCase& c) {
  return os << "https_proxy=" << c.config.https_proxy << " http_proxy=" << c.config.http_proxy
            << " no_proxy=" << c.config.no_proxy << " url=" << c.url;
}

TEST(ChooseProxyTest, Table) {
  const ChoiceCase cases[] = {
      // Each scheme has its own variable, with no fallback to the other.
      {{"http://p:3128", "", ""}, "https://update.example/api", "http://p:3128"},
      {{"http://p:3128", "", ""}, "http://update.example/api", ""},
      {{"", "http://p:3128", ""}, "http://update.example/api", "http://p:3128"},
      {{"", "http://p:3128", ""}, "https://update.example/api", ""},
      {{"", "", ""}, "https://update.example/api", ""},
      // Default ports, schemes, and the second reading with "http://" in front.
      {{"http://p", "", ""}, "https://a.example/", "http://p:80"},
      {{"HTTPS://P:8443", "", ""}, "https://a.example/", "https://P:8443"},
      {{"socks5://s", "", ""}, "https://a.example/", "socks5://s:1080"},
      {{"SOCKS5://[::1]:9050", "", ""}, "https://a.example/", "socks5://[::1]:9050"},
      {{"p.example:3128", "", ""}, "https://a.example/", "http://p.example:3128"},
      {{"10.1.1.1:3128", "", ""}, "https://a.example/", "http://10.1.1.1:3128"},
      {{"[2001:db8::1]:3128", "", ""}, "https://a.example/", "http://[2001:db8::1]:3128"},
      {{"p.example", "", ""}, "https://a.example/", "http://p.example:80"},
      // Both readings fail; the password never shows.
      {{"http://user:secret@p\x01:1", "", ""},
       "https://a.example/",
       "error: invalid proxy address \"http://user:xxxxx@p\\x01:1\": parse "
       "\"http://user:xxxxx@p\\x01:1\": invalid control character in URL"},
      {{"user:secret@[::1", "", ""},
       "https://a.example/",
       "error: invalid proxy address \"user:xxxxx@[::1\": parse \"http://user:xxxxx@[::1\": "
       "missing ']' in host"},
      // An invalid value does not matter when the host goes direct anyway.
      {{"http://p\x01", "", "a.example"}, "https://a.example/", ""},
      // Loopback is never proxied.
      {{"http://p:1", "", ""}, "https://localhost:8443/", ""},
      {{"http://p:1", "", ""}, "https://LOCALHOST/", ""},
      {{"http://p:1", "", ""}, "https://127.0.0.1:8443/", ""},
      {{"http://p:1", "", ""}, "https://127.9.8.7/", ""},
      {{"http://p:1", "", ""}, "https://[::1]:8443/", ""},
      {{"http://p:1", "", ""}, "https://128.0.0.1/", "http://p:1"},
      {{"http://p:1", "", ""}, "https://localhost.example/", "http://p:1"},
      {{"http://p:1", "", ""}, "https://[::ffff:127.0.0.1]/", ""},
      {{"http://p:1", "", ""}, "https://[0:0:0:0:0:0:0:1]/", ""},
      // Only dotted decimal is IPv4: these forms of 127.0.0.1 are names.
      {{"http://p:1", "", ""}, "https://127.000.0.1/", "http://p:1"},
      {{"http://p:1", "", ""}, "https://0177.0.0.1/", "http://p:1"},
      {{"http://p:1", "", ""}, "https://2130706433/", "http://p:1"},
      {{"http://p:1", "", ""}, "https://127.1/", "http://p:1"},
      // NO_PROXY with the request's default or explicit port.
      {{"http://p:1", "", "a.example:443"}, "https://a.example/", ""},
      {{"http://p:1", "", "a.example:443"}, "https://a.example:8443/", "http://p:1"},
      {{"http://p:1", "", "*"}, "https://a.example/", ""},
      // A port past any int is held at the largest one, however long.
      {{"http://p:1", "", "a.example:2147483647"},
       "https://a.example:99999999999999999999999/",
       ""},
  };
  for (const ChoiceCase& c : cases) {
    std::optional<ProxyRoute> route;
    const Error err = ChooseProxy(c.config, c.url, route);
    const std::string got = err ? "error: " + err.text() : route ? ProxyRouteText(*route) : "";
    EXPECT_EQ(got, c.want) << c;
  }
}

TEST(ChooseProxyTest, CredentialsAreDecodedAndKeptOutOfTheUrl) {
  std::optional<ProxyRoute> route;
  ASSERT_FALSE(
      ChooseProxy({"socks5://us%40er:p%3Ass@p:3128", "", ""}, "https://a.example/", route));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->scheme, ProxyScheme::kSocks5);
  EXPECT_EQ(route->host, "p");
  EXPECT_EQ(route->port, 3128);
  EXPECT_EQ(ProxyRouteText(*route), "socks5://p:3128");
  ASSERT_TRUE(route->credentials);
  EXPECT_EQ(route->credentials->user, "us@er");
  EXPECT_EQ(route->credentials->password, "p:ss");

  ASSERT_FALSE(ChooseProxy({"http://user@p:3128", "", ""}, "https://a.example/", route));
  ASSERT_TRUE(route && route->credentials);
  EXPECT_EQ(route->credentials->user, "user");
  EXPECT_EQ(route->credentials->password, "");

  ASSERT_FALSE(ChooseProxy({"http://p:3128", "", ""}, "https://a.example/", route));
  ASSERT_TRUE(route);
  EXPECT_FALSE(route->credentials);
}

TEST(NoProxyTest, Table) {
  struct Case {
    std::string no_proxy, host;
    int port;
    bool covered;
  };
  const Case cases[] = {
      // A name covers itself and its subdomains, not other names that end alike.
      {"example.com", "example.com", 443, true},
      {"example.com", "a.b.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"EXAMPLE.com", "Example.COM", 443, true},
      // "." and "*." forms cover only subdomains.
      {".example.com", "a.example.com", 443, true},
      {".example.com", "example.com", 443, false},
      {"*.example.com", "a.example.com", 443, true},
      {"*.example.com", "example.com", 443, false},
      // A port narrows the entry to that port.
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"10.0.0.1:80", "10.0.0.1", 80, true},
      {"10.0.0.1:80", "10.0.0.1", 443, false},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"example.com:0443", "example.com", 443, true},
      {"example.com:+443", "example.com", 443, false},
      {"example.com:-1", "example.com", -1, false},
      {"example.com: 443", "example.com", 443, false},
      {"example.com:", "example.com", 443, false},
      // An entry's port past any int matches no port, not one it would wrap round to.
      {"example.com:6442450943", "example.com", 2147483647, false},
      // Addresses and ranges.
      {"10.0.0.1", "10.0.0.1", 443, true},
      {"10.0.0.1", "10.0.0.2", 443, false},
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/24", "192.168.1.77", 443, true},
      {"192.168.1.0/24", "192.168.2.77", 443, false},
      {"2001:db8::/32", "2001:db8:0:1::5", 443, true},
      {"2001:db8::/32", "2001:db9::5", 443, false},
      {"2001:db8::1", "2001:db8:0::1", 443, true},
      {"10.0.0.0/8", "ten.example", 443, false},
      {"10.0.0.0/08", "10.200.3.4", 443, true},
      {"10.0.0.0/32", "10.0.0.0", 443, true},
      {"10.0.0.0/33", "10.0.0.0", 443, false},
      {"10.0.0.0/+8", "10.200.3.4", 443, false},
      {"10.0.0.0/-8", "10.200.3.4", 443, false},
      {"10.0.0.0/", "10.200.3.4", 443, false},
      {"10.0.0.0/0008", "10.200.3.4", 443, false},
      {"0.0.0.0/0", "192.0.2.1", 443, true},
      {"0.0.0.0/0", "2001:db8::1", 443, false},
      {"::/0", "2001:db8::1", 443, true},
      {"::ffff:10.0.0.0/104", "10.1.2.3", 443, true},
      {"::ffff:10.0.0.0/104", "11.1.2.3", 443, false},
      {"2001:db8::/128", "2001:db8::", 443, true},
      {"2001:db8::/129", "2001:db8::", 443, false},
      {"010.0.0.0/8", "10.200.3.4", 443, false},
      // Lists, blanks, "*".
      {"a.example, b.example ,c.example", "b.example", 443, true},
      {"a.example,,", "z.example", 443, false},
      {"*", "anything.example", 443, true},
      {"a.example,*", "anything.example", 443, true},
      {"", "a.example", 443, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyCovers(c.no_proxy, c.host, c.port), c.covered)
        << "NO_PROXY=" << c.no_proxy << " host=" << c.host << " port=" << c.port;
  }
}

TEST(RedactProxyValueTest, HidesOnlyThePassword) {
  EXPECT_EQ(RedactProxyValue("http://user:secret@h:1/x"), "http://user:xxxxx@h:1/x");
  EXPECT_EQ(RedactProxyValue("user:secret@h:1"), "user:xxxxx@h:1");
  EXPECT_EQ(RedactProxyValue("http://user@h:1"), "http://user@h:1");
  EXPECT_EQ(RedactProxyValue("http://h:1"), "http://h:1");
}

}  // namespace
}  // namespace korval::http
